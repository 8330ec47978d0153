// TOML reading and writing for the configuration file and documents that embed its records
// (the invitation's [anchor] is a Peer).
//
// Reading goes through toml++, which throws; ParseTOML is the one place that catches. Typed
// reads leave a missing key's output untouched (every key is optional to the reader; Validate
// decides what is required), ignore keys they are not asked for, and fail on a value of the
// wrong TOML type: "toml: line 3: listen_port: expected integer, got string".
//
// Writing uses our own small writer with a fixed layout: plain keys first, then array-of-table
// and table sections, each preceded by a blank line; a section header is indented by two
// spaces per nesting level below the top, its keys by two more:
//
//   name = "alpha"
//   listen_port = 7000
//
//   [[peers]]
//     name = "beta"
//     endpoints = ["192.0.2.1:7000", "[2001:db8::1]:7000"]
//
//     [[peers.services]]
//       name = "ssh"
//       proto = "tcp"
//       port = 22
//
// Strings are written in double quotes with TOML escapes, so any valid UTF-8 text reads back
// unchanged; text that is not valid UTF-8 cannot be written and makes Finish fail.
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace veln::config {

// Parses a whole document. Syntax errors: "toml: line L, column C: <reason>".
base::Result<toml::table> ParseTOML(std::string_view text);

// "toml: line L: <path>: expected <want>, got <type of n>", the reader's wrong-type error.
base::Error TypeError(const toml::node& n, std::string_view path, std::string_view want);

// Typed reads of t[key]; path names the value in errors ("peers[1].name").
base::Status ReadString(const toml::table& t, std::string_view key, std::string_view path,
                        std::string& out);
base::Status ReadInt(const toml::table& t, std::string_view key, std::string_view path,
                     int64_t& out);
base::Status ReadBool(const toml::table& t, std::string_view key, std::string_view path, bool& out);
base::Status ReadStringArray(const toml::table& t, std::string_view key, std::string_view path,
                             std::vector<std::string>& out);
// An array of tables ([[key]] sections or an inline array of inline tables).
base::Status ReadServices(const toml::table& t, std::string_view key, std::string_view path,
                          std::vector<Service>& out);
// The keys of one peer table (name, pubkey, endpoints, services, tls_endpoint).
base::Status ReadPeer(const toml::table& t, std::string_view path, Peer& out);

// The whole configuration record, without validation. Keys the record does not have are
// ignored; with warnings, one text per such key, in file order: "config: unknown key
// \"peers[0].servics\" ignored (line 12); did you mean \"services\"?".
base::Result<Config> Decode(std::string_view text, std::vector<std::string>* warnings = nullptr);
// Those warnings for a parsed document.
std::vector<std::string> UnknownKeys(const toml::table& t);

class TOMLWriter {
 public:
  // Plain keys of the current section.
  void String(std::string_view key, std::string_view value);
  void Int(std::string_view key, int64_t value);
  void Bool(std::string_view key, bool value);
  void StringArray(std::string_view key, const std::vector<std::string>& values);
  // Opens "[name]" or "[[name]]"; the nesting level is the number of dotted parts.
  void Table(std::string_view name);
  void ArrayTable(std::string_view name);
  // "# " and each line of text (a bare "#" for an empty one), at the start of the line; a
  // section header right after a comment follows it without a blank line.
  void Comment(std::string_view text);
  // An empty line.
  void Blank();

  // The document, or "config: cannot write <key>: text is not valid UTF-8".
  base::Result<std::string> Finish() const;

 private:
  void key(std::string_view key);
  void header(std::string_view open, std::string_view name, std::string_view close);
  void quoted(std::string_view key, std::string_view s);

  std::string out_;
  int level_ = 0;
  std::string bad_key_;         // first key whose text was not valid UTF-8
  bool after_comment_ = false;  // the last line written is a comment
};

// A peer's plain keys (name, pubkey, endpoints when not empty, tls_endpoint when not empty)
// under the current section, then one [[<section>.services]] per service.
void WritePeer(TOMLWriter& w, const Peer& peer, std::string_view section);
void WriteServices(TOMLWriter& w, const std::vector<Service>& services, std::string_view table);

// The configuration file's text: top-level keys, [[services]], then [[peers]] each followed by
// its [[peers.services]]. Optional keys are left out when empty, false or zero. With comments,
// a header, one line above each top-level key and an introduction to the services and the
// peers (with a commented example of a section when there is none) come with it; they read as
// TOML comments, so the content is the same.
base::Result<std::string> Encode(const Config& c, bool comments = false);

}  // namespace veln::config
