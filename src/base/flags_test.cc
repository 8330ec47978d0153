/*
 * Checks the flag parser through its public interface: the values it stores, the text it prints
 * and the errors it returns. Several tests share one set of flags whose output goes to a string
 * stream, so that everything printed can be compared with a fixed listing; others build a small
 * set to reach a single rule. These sets continue on error so that a failed parse returns to the
 * test, and only the death test lets the process exit.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace veln::base {
namespace {

// A set like the daemon's: strings with and without defaults, a boolean defaulting to true.
struct DaemonFlags {
  std::string config, control, log_level;
  bool dns = false, version = false;
  std::vector<std::string> endpoints;
  std::ostringstream out;
  // The set holds pointers to this object's stream and variables, so the object must stay where it
  // was built; FlagSet's deleted copy constructor rules out copying or moving it. Declared last,
  // the set is destroyed before what it points to.
  FlagSet set{"velnd", FlagErrorHandling::kContinueOnError};

  DaemonFlags() {
    set.SetOutput(out);
    set.StringVar(&config, "config", "veln.toml", "config path");
    set.StringVar(&control, "control", "", "control socket path (empty to disable)");
    // The member starts as false, so a true value in the tests shows that registration itself
    // wrote the default.
    set.BoolVar(&dns, "dns", true, "run the embedded .veln DNS resolver");
    set.StringVar(&log_level, "log-level", "info", "log verbosity: debug|info|warn|error");
    set.BoolVar(&version, "version", false, "print version and exit");
    set.StringListVar(&endpoints, "endpoint", "reachable ip:port (repeatable)");
  }
};

// Must match the flags defined in the constructor above, but in alphabetical order rather than
// order of definition. -control and -version show no default because theirs are the empty string
// and false.
constexpr char kDaemonListing[] =
    "Usage of velnd:\n"
    "  -config string\n"
    "    \tconfig path (default \"veln.toml\")\n"
    "  -control string\n"
    "    \tcontrol socket path (empty to disable)\n"
    "  -dns\n"
    "    \trun the embedded .veln DNS resolver (default true)\n"
    "  -endpoint value\n"
    "    \treachable ip:port (repeatable)\n"
    "  -log-level string\n"
    "    \tlog verbosity: debug|info|warn|error (default \"info\")\n"
    "  -version\n"
    "    \tprint version and exit\n";

TEST(FlagsTest, AcceptsEverySpelling) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string config;
    bool dns;
    bool version;
    std::vector<std::string> endpoints;
    std::vector<std::string> rest;
  };
  // Each row gives the full state expected after parsing, so untouched flags appear with their
  // defaults. For {"-config", "-dns"}, "-dns" becomes the path and dns is true only by default.
  const Case cases[] = {
      {"nothing", {}, "veln.toml", true, false, {}, {}},
      {"one dash, next argument", {"-config", "a.toml"}, "a.toml", true, false, {}, {}},
      {"two dashes, equals", {"--config=b.toml"}, "b.toml", true, false, {}, {}},
      {"empty value after equals", {"-config="}, "", true, false, {}, {}},
      {"value containing equals", {"-config=a=b"}, "a=b", true, false, {}, {}},
      {"value looking like a flag", {"-config", "-dns"}, "-dns", true, false, {}, {}},
      {"bare boolean", {"--version"}, "veln.toml", true, true, {}, {}},
      {"boolean cleared with equals", {"-dns=false"}, "veln.toml", false, false, {}, {}},
      {"boolean spellings", {"-dns=0", "-version=T"}, "veln.toml", false, true, {}, {}},
      {"boolean never takes the next argument",
       {"-dns", "false"},
       "veln.toml",
       true,
       false,
       {},
       {"false"}},
      {"repeatable keeps order",
       {"-endpoint", "1.2.3.4:7000", "--endpoint=[::1]:7000"},
       "veln.toml",
       true,
       false,
       {"1.2.3.4:7000", "[::1]:7000"},
       {}},
      {"stops at first positional",
       {"name", "-config", "x"},
       "veln.toml",
       true,
       false,
       {},
       {"name", "-config", "x"}},
      {"double dash ends flags and is consumed",
       {"-version", "--", "-dns=false"},
       "veln.toml",
       true,
       true,
       {},
       {"-dns=false"}},
      {"single dash is positional",
       {"-", "-version"},
       "veln.toml",
       true,
       false,
       {},
       {"-", "-version"}},
      {"last value wins", {"-config", "a", "-config=b"}, "b", true, false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, since a set keeps its values, endpoint list and IsSet marks from
    // one Parse to the next.
    DaemonFlags f;
    ASSERT_TRUE(f.set.Parse(c.args)) << f.out.str();
    EXPECT_EQ(f.config, c.config);
    EXPECT_EQ(f.dns, c.dns);
    EXPECT_EQ(f.version, c.version);
    EXPECT_EQ(f.endpoints, c.endpoints);
    EXPECT_EQ(f.set.Args(), c.rest);
    EXPECT_EQ(f.out.str(), "");
  }
}

TEST(FlagsTest, ReportsErrorsWithMessageThenListing) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // An undefined flag is named with one dash and without its value, so "--nope=1" is reported as
  // "-nope", while syntax errors repeat the whole argument. "-dns=" is an explicit empty value and
  // is rejected, unlike a bare "-dns".
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-version", "-endpoint"}, "flag needs an argument: -endpoint"},
      {{"-dns=maybe"}, "invalid boolean value \"maybe\" for -dns: parse error"},
      {{"-dns="}, "invalid boolean value \"\" for -dns: parse error"},
      {{"---config"}, "bad flag syntax: ---config"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    DaemonFlags f;
    Status st = f.set.Parse(c.args);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_FALSE(st.error().Has(ErrHelp()));
    EXPECT_EQ(FlagExitCode(st.error()), 2);
    // Comparing the whole output shows that the message comes once and before the listing.
    EXPECT_EQ(f.out.str(), c.error + "\n" + kDaemonListing);
  }
}

TEST(FlagsTest, HelpPrintsOnlyTheListing) {
  for (const char* arg : {"-h", "--help", "-help", "-h=1"}) {
    SCOPED_TRACE(arg);
    DaemonFlags f;
    // The undefined -nope after the help flag must cause no complaint, because the help request is
    // returned as an error and ends parsing there.
    Status st = f.set.Parse(std::vector<std::string>{"-config", "x", arg, "-nope"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "flag: help requested");
    EXPECT_TRUE(st.error().Has(ErrHelp()));
    EXPECT_EQ(FlagExitCode(st.error()), 0);
    EXPECT_EQ(f.out.str(), kDaemonListing);
  }
}

// A help printer takes -h alone: complaints still go to the output with the listing.
TEST(FlagsTest, HelpPrinterAnswersOnlyTheHelpRequest) {
  DaemonFlags f;
  std::ostringstream help;
  f.set.SetHelp([&] {
    help << "help for velnd\n";
    f.set.PrintDefaults(help);
  });
  Status st = f.set.Parse(std::vector<std::string>{"-h"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Has(ErrHelp()));
  // The heading "Usage of velnd:" with its line break is 16 characters long; PrintDefaults does
  // not write it, so it is cut from the expected text.
  EXPECT_EQ(help.str(), "help for velnd\n" + std::string(kDaemonListing).substr(16));
  EXPECT_EQ(f.out.str(), "");

  help.str("");
  ASSERT_FALSE(f.set.Parse(std::vector<std::string>{"-nope"}));
  EXPECT_EQ(help.str(), "");
  EXPECT_EQ(f.out.str(), "flag provided but not defined: -nope\n" + std::string(kDaemonListing));
}

TEST(FlagsTest, DefinedHelpFlagIsAnOrdinaryFlag) {
  std::ostringstream out;
  FlagSet set("x", FlagErrorHandling::kContinueOnError);
  set.SetOutput(out);
  bool h = false;
  // Defined flags are looked up before the built-in help names, so a bare -h sets the variable and
  // prints nothing.
  set.BoolVar(&h, "h", false, "my own h");
  ASSERT_TRUE(set.Parse(std::vector<std::string>{"-h"}));
  EXPECT_TRUE(h);
  EXPECT_EQ(out.str(), "");
}

TEST(FlagsTest, ListingNamesArgumentsAndDefaults) {
  std::ostringstream out;
  FlagSet set("init", FlagErrorHandling::kContinueOnError);
  set.SetOutput(out);
  std::string invite, name, out_path;
  bool b = false, j = true;
  set.StringVar(&out_path, "out", "veln.toml", "config path to write");
  set.StringVar(&invite, "invite", "", "join using an invitation file from `velnctl invite`");
  set.StringVar(&name, "name", "", "node name (required)");
  set.BoolVar(&b, "b", false, "one letter");
  set.BoolVar(&j, "j", true, "one letter, two lines\nsecond line");
  // An unpaired back quote stays in the text and the argument is called "string". Binding name a
  // second time changes the variable but not the listing: -name still shows no default, because
  // each flag records its own at registration.
  set.StringVar(&name, "q", "say \"hi\"", "a `single back quote");
  set.FuncVar("level", "a level", [](std::string_view v) -> Status {
    if (v == "bad") return Fail("no such level");
    return {};
  });
  set.Usage();
  // Only -b and -j, at 4 characters with the indent, keep their text on the same line; a longer
  // start such as "  -q string" moves it to the next.
  EXPECT_EQ(out.str(),
            "Usage of init:\n"
            "  -b\tone letter\n"
            "  -invite velnctl invite\n"
            "    \tjoin using an invitation file from velnctl invite\n"
            "  -j\tone letter, two lines\n"
            "    \tsecond line (default true)\n"
            "  -level value\n"
            "    \ta level\n"
            "  -name string\n"
            "    \tnode name (required)\n"
            "  -out string\n"
            "    \tconfig path to write (default \"veln.toml\")\n"
            "  -q string\n"
            "    \ta `single back quote (default \"say \\\"hi\\\"\")\n");

  out.str("");
  Status st = set.Parse(std::vector<std::string>{"-level=bad"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "invalid value \"bad\" for flag -level: no such level");
}

TEST(FlagsTest, UnnamedSetAndCustomUsage) {
  std::ostringstream out;
  FlagSet set("", FlagErrorHandling::kContinueOnError);
  set.SetOutput(out);
  set.Usage();
  EXPECT_EQ(out.str(), "Usage:\n");

  out.str("");
  // The custom printer replaces only the listing; the complaint is still written first.
  set.SetUsage([&] { out << "custom\n"; });
  ASSERT_FALSE(set.Parse(std::vector<std::string>{"-x"}));
  EXPECT_EQ(out.str(), "flag provided but not defined: -x\ncustom\n");
}

TEST(FlagsTest, IsSetOnlyForGivenFlags) {
  DaemonFlags f;
  // -config is given the same text as its default, which shows that IsSet records use and not a
  // changed value. "velnd" is skipped because first defaults to 1.
  const char* argv[] = {"velnd", "-config", "veln.toml", "rest"};
  ASSERT_TRUE(f.set.Parse(4, argv));
  EXPECT_TRUE(f.set.IsSet("config"));
  EXPECT_FALSE(f.set.IsSet("dns"));
  EXPECT_EQ(f.set.Args(), std::vector<std::string>{"rest"});
}

TEST(FlagsDeathTest, ExitOnErrorUsesStatusTwoAndZeroForHelp) {
  auto run = [](std::vector<std::string> args) {
    // Without SetOutput the set writes to std::cerr, the stream whose text EXPECT_EXIT matches.
    FlagSet set("show", FlagErrorHandling::kExitOnError);
    std::string config;
    set.StringVar(&config, "config", "veln.toml", "config path");
    (void)set.Parse(args);
    // The parser itself exits only with 0 or 2, so 7 cannot be mistaken for an exit made inside
    // Parse.
    std::exit(7);  // reached only when parsing succeeded
  };
  // EXPECT_EXIT runs the statement in a child process, so std::exit does not end the test program.
  // The pattern need match only part of the error output, and an empty one matches whatever was
  // written.
  EXPECT_EXIT(run({"-x"}), testing::ExitedWithCode(2),
              "flag provided but not defined: -x\nUsage of show:\n  -config string\n");
  EXPECT_EXIT(run({"-h"}), testing::ExitedWithCode(0), "Usage of show:");
  EXPECT_EXIT(run({"-config", "a"}), testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace veln::base
