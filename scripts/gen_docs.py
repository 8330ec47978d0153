#!/usr/bin/env python3
"""Man pages and bash completion, generated from the programs' own help output.

    gen_docs.py --velnd PATH --velnctl PATH --source-dir DIR --out DIR

writes, under --out:
    man/velnd.8        from `velnd -h` (the flag listing) and `velnd -version`
    man/velnctl.8      from `velnctl help` (the command list) and `velnctl <command> -h`
    man/veln.toml.5    from docs/CONFIG.md, or the README's section on the configuration
    completion/velnd   bash completion of velnd's flags
    completion/velnctl bash completion of velnctl's commands and each command's flags

The command list is read from either form of `velnctl help`: the one-line
"usage: velnctl A | velnctl B | ..." or a "Commands:" list with one command a line,
"  NAME ARGS  description". Nothing here repeats a command, a flag or a help text: a new flag
or command reaches the man page and the completion at the next build.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field


@dataclass
class Flag:
    name: str
    arg: str  # the value's name ("string", "value", ...); empty for a boolean flag
    help: str
    default: str = ""

    def choices(self):
        """Words of a 'a|b|c' list in the help text, the values the flag takes."""
        m = re.search(r"\b(\w+(?:\|\w+)+)\b", self.help)
        return m.group(1).split("|") if m else []


@dataclass
class Command:
    words: list  # ["peers", "add"]
    synopsis: str  # the arguments after the command words, as the usage text shows them
    description: str = ""
    flags: list = field(default_factory=list)


def run(argv, cwd):
    """Runs a program of ours for its help text: output of both streams, whatever the status."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": cwd, "LC_ALL": "C"}
    p = subprocess.run(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=20)
    return p.stdout + p.stderr


def parse_flags(text):
    """The flag listing that follows "Usage of NAME:" (or velnctl's "flags:" line): "  -name arg"
    then indented help lines."""
    flags = []
    lines = text.splitlines()
    start = next((i + 1 for i, l in enumerate(lines)
                  if l.startswith("Usage of ") or l.strip().lower() == "flags:"), None)
    if start is None:
        return flags
    for line in lines[start:]:
        m = re.match(r"^  -(\S+)(?: (.+))?$", line)
        if m:
            flags.append(Flag(m.group(1), m.group(2) or "", ""))
        elif flags and re.match(r"^\s{4,}|^\t", line):
            flags[-1].help = (flags[-1].help + " " + line.strip()).strip()
        elif line.strip():
            break  # the listing has ended (for example the "error: ..." line after it)
    for f in flags:
        m = re.search(r"\s*\(default (.*)\)$", f.help)
        if m:
            f.default = m.group(1)
            f.help = f.help[: m.start()]
    return flags


WORD = re.compile(r"^[a-z][a-z0-9-]*$")


def split_command(entry):
    """'velnctl peers add [-x y] <name>' -> (["peers", "add"], "[-x y] <name>")."""
    tokens = entry.split()
    if tokens and tokens[0] == "velnctl":
        tokens = tokens[1:]
    words = []
    while tokens and WORD.match(tokens[0]):
        words.append(tokens.pop(0))
    return words, " ".join(tokens)


def parse_commands(text):
    """The commands of `velnctl help`, in either of its two forms."""
    lines = text.splitlines()
    commands = []
    head = next((i for i, l in enumerate(lines) if re.match(r"^\s*commands:\s*$", l, re.I)), None)
    if head is not None:
        base = None  # the indentation of the entries; a deeper line continues a description
        for line in lines[head + 1:]:
            if not line.strip():
                if commands:
                    break
                continue
            if not line[0].isspace():
                break
            indent = len(line) - len(line.lstrip())
            base = indent if base is None else base
            if indent > base + 1 and commands:
                commands[-1].description = (commands[-1].description + " " + line.strip()).strip()
                continue
            parts = re.split(r"\s{2,}", line.strip(), maxsplit=1)
            words, synopsis = split_command(parts[0])
            if words:
                commands.append(Command(words, synopsis, parts[1] if len(parts) > 1 else ""))
    else:
        usage = " ".join(l.strip() for l in lines if l.strip())
        usage = re.sub(r"^usage:\s*", "", usage, flags=re.I)
        # Alternatives are separated by " | velnctl "; a bar inside brackets stays.
        for entry in re.split(r"\s\|\s(?=velnctl\s)", usage):
            words, synopsis = split_command(entry)
            if words:
                commands.append(Command(words, synopsis))
    # One entry per command (a list may give one command on two lines).
    seen, unique = set(), []
    for c in commands:
        if tuple(c.words) not in seen:
            seen.add(tuple(c.words))
            unique.append(c)
    return unique


# --- roff ---------------------------------------------------------------------------------------

def esc(text):
    """Plain text for roff: backslashes, hyphens and a leading period or quote made literal."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return re.sub(r"^([.'])", r"\\&\1", text, flags=re.M)


def inline(md):
    """Markdown inline markup (code, bold, emphasis, links) to roff fonts."""
    out, pos = [], 0
    for m in re.finditer(r"`([^`]+)`|\*\*([^*]+)\*\*|\[([^\]]+)\]\(([^)]+)\)|(?<!\w)\*([^*\s][^*]*)\*", md):
        out.append(esc(md[pos:m.start()]))
        if m.group(1) is not None:
            out.append("\\fB" + esc(m.group(1)) + "\\fR")
        elif m.group(2) is not None:
            out.append("\\fB" + esc(m.group(2)) + "\\fR")
        elif m.group(3) is not None:
            out.append(esc(m.group(3)))
        else:
            out.append("\\fI" + esc(m.group(5)) + "\\fR")
        pos = m.end()
    out.append(esc(md[pos:]))
    return "".join(out)


def markdown_to_roff(md, top_level):
    """A small Markdown subset: headings, paragraphs, lists, code blocks and tables.

    Headings of level top_level become sections (.SH), deeper ones subsections (.SS). A table
    row becomes a tagged paragraph: the first cell as the tag, the others after their headers.
    """
    out = []
    lines = md.splitlines()
    i = 0
    para = []

    def flush():
        if para:
            out.append(".PP")
            out.append(inline(" ".join(para)))
            para.clear()

    while i < len(lines):
        line = lines[i]
        stripped = line.strip()
        if stripped.startswith("```"):
            flush()
            out.append(".PP\n.nf\n.RS 4")
            i += 1
            while i < len(lines) and not lines[i].strip().startswith("```"):
                out.append(esc(lines[i]) if lines[i] else "")
                i += 1
            out.append(".RE\n.fi")
        elif m := re.match(r"^(#+)\s+(.*)$", stripped):
            flush()
            level, title = len(m.group(1)), m.group(2)
            if level <= top_level:
                out.append(".SH " + inline(title.upper()))
            else:
                out.append(".SS " + inline(title))
        elif stripped.startswith("|"):
            flush()
            rows = []
            while i < len(lines) and lines[i].strip().startswith("|"):
                cells = [c.strip() for c in lines[i].strip().strip("|").split("|")]
                if not all(re.match(r"^:?-+:?$", c) for c in cells if c):
                    rows.append(cells)
                i += 1
            i -= 1
            header, body = (rows[0], rows[1:]) if len(rows) > 1 else ([], rows)
            for row in body:
                out.append(".TP")
                out.append(inline(row[0]) if row else "")
                rest = []
                for k, cell in enumerate(row[1:], start=1):
                    if not cell:
                        continue
                    name = header[k] if k < len(header) else ""
                    rest.append((inline(name) + ": " if name else "") + inline(cell))
                out.append("; ".join(rest) if rest else "\\&")
        elif m := re.match(r"^\s*(?:[-*]|\d+\.)\s+(.*)$", line):
            flush()
            item = [m.group(1)]
            while (i + 1 < len(lines) and lines[i + 1].strip() and
                   re.match(r"^\s{2,}", lines[i + 1]) and
                   not re.match(r"^\s*(?:[-*]|\d+\.)\s+", lines[i + 1])):
                i += 1
                item.append(lines[i].strip())
            out.append(".IP \\(bu 2")
            out.append(inline(" ".join(item)))
        elif not stripped:
            flush()
        else:
            para.append(stripped)
        i += 1
    flush()
    return "\n".join(out)


def header(name, section, version, manual):
    return (f'.\\" Generated by scripts/gen_docs.py from the programs\' help output; do not edit.\n'
            f'.TH {name.upper()} {section} "" "veln {esc(version)}" "{manual}"\n')


def flag_items(flags):
    out = []
    for f in flags:
        out.append(".TP")
        tag = "\\fB\\-" + esc(f.name) + "\\fR"
        if f.arg:
            tag += " \\fI" + esc(f.arg) + "\\fR"
        out.append(tag)
        text = inline(f.help) if f.help else "\\&"
        if f.default:
            text += " (default: " + esc(f.default) + ")"
        out.append(text)
    return "\n".join(out)


def velnd_page(flags, version):
    return header("velnd", 8, version, "System Administration") + "\n".join([
        ".SH NAME", "velnd \\- veln overlay network daemon",
        ".SH SYNOPSIS", "\\fBvelnd\\fR [\\fIoptions\\fR]",
        ".SH DESCRIPTION",
        "\\fBvelnd\\fR joins this host to a veln network: an encrypted overlay among the nodes "
        "listed in its configuration file, each reachable at an IPv6 address derived from its "
        "public key, through a TUN interface. \\fBvelnctl\\fR(8) creates the configuration and "
        "talks to the running daemon through its control socket.",
        ".SH OPTIONS",
        "A flag is written with one or two leading dashes; its value follows as the next "
        "argument or after an equals sign. A boolean flag given alone means true.",
        flag_items(flags),
        ".SH SIGNALS",
        ".TP", "\\fBSIGINT\\fR, \\fBSIGTERM\\fR",
        "Stop: close the sockets and the interface, save the endpoint cache, withdraw the DNS "
        "registration and the route.",
        ".TP", "\\fBSIGHUP\\fR", "Read the configuration file again and apply it without a restart.",
        ".SH EXIT STATUS",
        "0 after a normal stop, \\fB\\-version\\fR or a help request; 1 after a fatal error; "
        "2 after a bad flag.",
        ".SH FILES",
        ".TP", "\\fI/etc/veln/veln.toml\\fR", "The configuration of the packaged service, see "
        "\\fBveln.toml\\fR(5).",
        ".TP", "\\fI/var/lib/veln/veln.state\\fR", "The endpoint cache of the packaged service.",
        ".TP", "\\fI/run/veln/velnd.sock\\fR", "The control socket of the packaged service.",
        ".TP", "\\fI/etc/veln/\\fRNAME\\fI.toml\\fR",
        "The configuration of the instance \\fBvelnd@\\fRNAME\\fB.service\\fR, with its "
        "interface \\fBveln\\-\\fRNAME, its endpoint cache \\fI/var/lib/veln/\\fRNAME"
        "\\fI.state\\fR and its control socket \\fI/run/veln/\\fRNAME\\fI.sock\\fR.",
        ".SH SEE ALSO", "\\fBvelnctl\\fR(8), \\fBveln.toml\\fR(5), \\fBsystemctl\\fR(1)", ""])


def velnctl_page(commands, version):
    body = []
    for c in commands:
        body.append(".TP")
        tag = "\\fBvelnctl " + esc(" ".join(c.words)) + "\\fR"
        if c.synopsis:
            tag += " " + esc(c.synopsis)
        body.append(tag)
        body.append(inline(c.description) if c.description else "\\&")
        if c.flags:
            body.append(".RS")
            body.append(flag_items(c.flags))
            body.append(".RE")
    return header("velnctl", 8, version, "System Administration") + "\n".join([
        ".SH NAME", "velnctl \\- create, inspect and control a veln node",
        ".SH SYNOPSIS", "\\fBvelnctl\\fR \\fIcommand\\fR [\\fIflags\\fR] [\\fIarguments\\fR]",
        ".SH DESCRIPTION",
        "\\fBvelnctl\\fR creates a node's configuration file (\\fBveln.toml\\fR(5)), prints its "
        "identity and invitations, shows the status of the running \\fBvelnd\\fR(8) through its "
        "control socket, approves or removes peers, asks the daemon to reload its configuration "
        "and installs new releases. Flags come after the command words and before positional "
        "arguments.",
        ".SH COMMANDS", "\n".join(body),
        ".SH EXIT STATUS", "0 on success, 1 on failure, 2 on wrong use.",
        ".SH FILES",
        ".TP", "\\fIveln.toml\\fR",
        "The default configuration file, in the current directory; the packaged service reads "
        "\\fI/etc/veln/veln.toml\\fR.",
        ".TP", "\\fI/run/veln/velnd.sock\\fR", "The control socket of the packaged service.",
        ".SH SEE ALSO", "\\fBvelnd\\fR(8), \\fBveln.toml\\fR(5)", ""])


def config_markdown(source_dir):
    """docs/CONFIG.md when present, else the README's sections about the configuration."""
    path = os.path.join(source_dir, "docs", "CONFIG.md")
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            text = f.read()
        return re.sub(r"^#\s+.*\n", "", text, count=1), 2  # its own title is the man page's
    with open(os.path.join(source_dir, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    sections = re.split(r"(?m)^(?=## )", readme)
    picked = [s for s in sections if re.match(r"## .*(configuration|config file|veln\.toml|"
                                              r"changing a running node)", s, re.I)]
    if not picked:
        sys.exit("gen_docs: neither docs/CONFIG.md nor a README section on the configuration")
    return "\n".join(picked), 2


def toml_page(source_dir, version):
    md, top = config_markdown(source_dir)
    return header("veln.toml", 5, version, "File Formats") + "\n".join([
        ".SH NAME", "veln.toml \\- configuration file of velnd and velnctl",
        ".SH SYNOPSIS", "\\fI/etc/veln/veln.toml\\fR, \\fIveln.toml\\fR",
        ".SH DESCRIPTION",
        "One TOML file describes a node: its name, its private key, the network key, its UDP "
        "port, the services it offers and the peers it accepts. \\fBvelnctl init\\fR creates it "
        "with mode 0600; \\fBvelnd\\fR refuses a file that group or others may read.",
        markdown_to_roff(md, top),
        ".SH SEE ALSO", "\\fBvelnd\\fR(8), \\fBvelnctl\\fR(8)", ""])


# --- bash completion ----------------------------------------------------------------------------

FILE_FLAG = re.compile(r"config|out|file|invite|state")


def value_completion(f):
    """The compgen arguments for a flag's value, or "" for free text."""
    if not f.arg:
        return None
    if f.choices():
        return "-W '" + " ".join(f.choices()) + "'"
    if "dir" in f.name:
        return "-d"
    if FILE_FLAG.search(f.name) or f.name == "control":
        return "-f"
    return ""


def case_arms(flags, indent):
    """case arms completing each value-taking flag's value after the flag."""
    arms = []
    for f in flags:
        how = value_completion(f)
        if how is None:
            continue
        action = f'COMPREPLY=($(compgen {how} -- "$cur"))' if how else "COMPREPLY=()"
        arms.append(f"{indent}-{f.name} | --{f.name}) {action}; return ;;")
    return "\n".join(arms)


def velnd_completion(flags):
    names = " ".join("-" + f.name for f in flags)
    return f"""# bash completion for velnd; generated by scripts/gen_docs.py from `velnd -h`.
_velnd() {{
  local cur=${{COMP_WORDS[COMP_CWORD]}} prev=${{COMP_WORDS[COMP_CWORD-1]}}
  case $prev in
{case_arms(flags, "    ")}
  esac
  COMPREPLY=($(compgen -W '{names}' -- "$cur"))
}}
complete -F _velnd velnd
"""


def velnctl_completion(commands):
    top = []
    groups = {}
    for c in commands:
        if c.words[0] not in top:
            top.append(c.words[0])
        if len(c.words) > 1:
            groups.setdefault(c.words[0], []).append(c.words[1])
    group_arms = "\n".join(f"    {g}) COMPREPLY=($(compgen -W '{' '.join(subs)}' -- \"$cur\")); return ;;"
                           for g, subs in groups.items())
    flag_arms, value_arms = [], []
    for c in commands:
        key = " ".join(c.words)
        if c.flags:
            flag_arms.append(f"    '{key}') flags='{' '.join('-' + f.name for f in c.flags)}' ;;")
            arms = case_arms(c.flags, "        ")
            if arms:
                value_arms.append(f"    '{key}')\n      case $prev in\n{arms}\n      esac ;;")
    return f"""# bash completion for velnctl; generated by scripts/gen_docs.py from `velnctl help` and
# each command's -h listing.
_velnctl() {{
  local cur=${{COMP_WORDS[COMP_CWORD]}} prev=${{COMP_WORDS[COMP_CWORD-1]}}
  if [ "$COMP_CWORD" -eq 1 ]; then
    COMPREPLY=($(compgen -W '{' '.join(top)}' -- "$cur"))
    return
  fi
  local cmd=${{COMP_WORDS[1]}}
  case $cmd in
{"|".join(groups) or "''"})
      if [ "$COMP_CWORD" -eq 2 ]; then
        case $cmd in
{group_arms}
        esac
      fi
      cmd="$cmd ${{COMP_WORDS[2]}}" ;;
  esac
  case $cmd in
{chr(10).join(value_arms)}
  esac
  local flags=''
  case $cmd in
{chr(10).join(flag_arms)}
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$flags" -- "$cur"))
  fi
}}
complete -F _velnctl velnctl
"""


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--velnd", required=True)
    ap.add_argument("--velnctl", required=True)
    ap.add_argument("--source-dir", required=True)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    velnd, velnctl = os.path.abspath(a.velnd), os.path.abspath(a.velnctl)
    with tempfile.TemporaryDirectory() as cwd:  # nothing a command might write lands anywhere
        version = run([velnd, "-version"], cwd).split()[-1]
        dflags = parse_flags(run([velnd, "-h"], cwd))
        commands = parse_commands(run([velnctl, "help"], cwd))
        for c in commands:
            if c.words != ["version"]:
                c.flags = parse_flags(run([velnctl, *c.words, "-h"], cwd))
    if not dflags:
        sys.exit("gen_docs: no flags in the output of velnd -h")
    if not commands:
        sys.exit("gen_docs: no commands in the output of velnctl help")
    write(os.path.join(a.out, "man", "velnd.8"), velnd_page(dflags, version))
    write(os.path.join(a.out, "man", "velnctl.8"), velnctl_page(commands, version))
    write(os.path.join(a.out, "man", "veln.toml.5"), toml_page(a.source_dir, version))
    write(os.path.join(a.out, "completion", "velnd"), velnd_completion(dflags))
    write(os.path.join(a.out, "completion", "velnctl"), velnctl_completion(commands))


if __name__ == "__main__":
    main()
