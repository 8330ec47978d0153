#!/usr/bin/env python3
"""The help-output parsers of scripts/gen_docs.py, on both forms of velnctl's help.

Usage: gen_docs_test.py <source-dir>
"""
import importlib.util
import os
import sys
import unittest

spec = importlib.util.spec_from_file_location(
    "gen_docs", os.path.join(sys.argv.pop(1), "scripts", "gen_docs.py"))
gen_docs = importlib.util.module_from_spec(spec)
spec.loader.exec_module(gen_docs)

ONE_LINE = ("usage: velnctl init -name <name> [-join | -psk-file <path>] [-force] | "
            "velnctl show [-config veln.toml] | velnctl peers ls [-control /run/veln/velnd.sock] | "
            "velnctl peers add [-fingerprint <pubkey|overlay>] <name> | velnctl version\n")

TABLE = """usage: velnctl <command> [flags]

Commands:
  init -name <name> [-join | -psk-file <path>]   create a node: a new network, or join one
  show [-config veln.toml]                       print this node's identity and peer stanza
  peers ls [-control /run/veln/velnd.sock]       list join candidates
  peers add [-fingerprint <pubkey|overlay>] <name>
                                                 accept a candidate
  version                                        print the version

Run velnctl <command> -h for a command's flags.
"""


class CommandListTest(unittest.TestCase):
    def test_both_forms(self):
        cases = [
            ("one line", ONE_LINE, ["", "", "", "", ""]),
            ("commands list", TABLE, ["create a node: a new network, or join one",
                                      "print this node's identity and peer stanza",
                                      "list join candidates", "accept a candidate",
                                      "print the version"]),
        ]
        for name, text, descriptions in cases:
            with self.subTest(name):
                got = gen_docs.parse_commands(text)
                self.assertEqual([c.words for c in got],
                                 [["init"], ["show"], ["peers", "ls"], ["peers", "add"], ["version"]])
                # A bar inside brackets belongs to the command, not the list.
                self.assertEqual(got[0].synopsis, "-name <name> [-join | -psk-file <path>]" +
                                 (" [-force]" if name == "one line" else ""))
                self.assertEqual(got[3].synopsis, "[-fingerprint <pubkey|overlay>] <name>")
                self.assertEqual([c.description for c in got], descriptions)


class FlagListingTest(unittest.TestCase):
    def test_listing(self):
        text = """Usage of init:
  -force
    \treplace an existing config file
  -invite velnctl invite
    \tjoin using an invitation file from velnctl invite
  -log-level string
    \tlog verbosity: debug|info|warn|error (default "info")
error: flag: help requested
  -notaflag
"""
        got = gen_docs.parse_flags(text)
        self.assertEqual([(f.name, f.arg, f.default) for f in got],
                         [("force", "", ""), ("invite", "velnctl invite", ""),
                          ("log-level", "string", '"info"')])
        self.assertEqual(got[2].help, "log verbosity: debug|info|warn|error")
        self.assertEqual(got[2].choices(), ["debug", "info", "warn", "error"])

    def test_listing_after_a_help_page(self):
        # velnctl's -h: the usage line, the summary, then "flags:" and the listing.
        text = """usage: velnctl status [-json] [-control <socket>]

show the running daemon's peers

flags:
  -control string
    \tvelnd control socket path (default "/run/veln/velnd.sock")
  -json
    \tprint the status as JSON instead of a table
"""
        got = gen_docs.parse_flags(text)
        self.assertEqual([(f.name, f.arg, f.default) for f in got],
                         [("control", "string", '"/run/veln/velnd.sock"'), ("json", "", "")])

    def test_no_listing(self):
        self.assertEqual(gen_docs.parse_flags("velnctl v2.5.0\n"), [])


class RoffTest(unittest.TestCase):
    def test_markdown(self):
        md = """## Keys

| Key | Type | Meaning |
|---|---|---|
| `listen_port` | integer | UDP port, 1 to 65535 |

- one `-flag`
  continued
.starts with a period

```toml
[[peers]]
```
"""
        got = gen_docs.markdown_to_roff(md, 2).splitlines()
        self.assertIn(".SH KEYS", got)
        self.assertIn("\\fBlisten_port\\fR", got)
        self.assertIn("Type: integer; Meaning: UDP port, 1 to 65535", got)
        self.assertIn("one \\fB\\-flag\\fR continued", got)
        self.assertIn("\\&.starts with a period", got)
        self.assertIn("[[peers]]", got)


if __name__ == "__main__":
    unittest.main()
