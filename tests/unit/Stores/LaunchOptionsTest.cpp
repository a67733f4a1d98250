/*
 * Table-driven checks of how command-line arguments become launch settings, and of the text
 * trimming used on values such as host names. Each parser scans the full argument list for its own
 * options and ignores the rest, so the tables mix valid, malformed and repeated arguments and
 * compare the final result. The bridge and the store path treat repeats differently: for the
 * bridge a later valid value replaces an earlier one, while for the store path the first non-empty
 * value wins. The combined parse is checked once, with all settings given together.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Services/LaunchOptions.h"
#include "Services/TextTrim.h"

using namespace pill;

namespace {

// The first path replaces a leading tilde, and the third is the base of the default store path.
const UserDirectories kDirs{"/home/ada", "/home/ada/.config", "/home/ada/.local/share"};

// Puts a program path in front, as a real command line has. Cases that need a list without it
// write the list out by hand.
std::vector<std::string> argv(std::initializer_list<std::string> rest) {
    std::vector<std::string> args{"/usr/lib/plovin-pill/plovin-pill"};
    args.insert(args.end(), rest);
    return args;
}

}  // namespace

TEST(LaunchOptions, BridgeArguments) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        BridgeConfig expected;
    };
    const std::vector<Case> cases = {
        {"program path only", argv({}), BridgeConfig::tcp("127.0.0.1", 50505)},
        {"nothing at all", {}, BridgeConfig::tcp("127.0.0.1", 50505)},
        {"valid then junk", argv({"--bridge-port=8080", "--bridge-port=abc"}), BridgeConfig::tcp("127.0.0.1", 8080)},
        {"zero", argv({"--bridge-port=0"}), BridgeConfig::tcp("127.0.0.1", 50505)},
        {"above range", argv({"--bridge-port=70000"}), BridgeConfig::tcp("127.0.0.1", 50505)},
        {"leading blank", argv({"--bridge-port= 8080"}), BridgeConfig::tcp("127.0.0.1", 50505)},
        {"trailing blank", argv({"--bridge-port=8080 "}), BridgeConfig::tcp("127.0.0.1", 50505)},
        {"plus sign", argv({"--bridge-port=+8080"}), BridgeConfig::tcp("127.0.0.1", 8080)},
        {"minus sign", argv({"--bridge-port=-8080"}), BridgeConfig::tcp("127.0.0.1", 50505)},
        {"minus zero", argv({"--bridge-port=-0"}), BridgeConfig::tcp("127.0.0.1", 50505)},
        {"sign alone", argv({"--bridge-port=+"}), BridgeConfig::tcp("127.0.0.1", 50505)},
        {"empty", argv({"--bridge-port="}), BridgeConfig::tcp("127.0.0.1", 50505)},
        {"hex", argv({"--bridge-port=0x50"}), BridgeConfig::tcp("127.0.0.1", 50505)},
        {"leading zeros", argv({"--bridge-port=0080"}), BridgeConfig::tcp("127.0.0.1", 80)},
        {"lowest", argv({"--bridge-port=1"}), BridgeConfig::tcp("127.0.0.1", 1)},
        {"highest", argv({"--bridge-port=65535"}), BridgeConfig::tcp("127.0.0.1", 65535)},
        {"one past highest", argv({"--bridge-port=65536"}), BridgeConfig::tcp("127.0.0.1", 50505)},
        // Must not wrap into range: 2^64 + 8080 and far beyond.
        {"overflow 2^64+8080", argv({"--bridge-port=18446744073709559696"}), BridgeConfig::tcp("127.0.0.1", 50505)},
        {"overflow 20 nines", argv({"--bridge-port=99999999999999999999"}), BridgeConfig::tcp("127.0.0.1", 50505)},
        {"overflow 2^32+80", argv({"--bridge-port=4294967376"}), BridgeConfig::tcp("127.0.0.1", 50505)},
        {"overflow 2^16+80", argv({"--bridge-port=65616"}), BridgeConfig::tcp("127.0.0.1", 50505)},
        {"invalid keeps earlier valid", argv({"--bridge-port=9000", "--bridge-port=0", "--bridge-port=x"}),
         BridgeConfig::tcp("127.0.0.1", 9000)},
        {"later valid wins", argv({"--bridge-port=9000", "--bridge-port=9001"}), BridgeConfig::tcp("127.0.0.1", 9001)},
        {"host trimmed", argv({"--bridge-host=  10.0.0.5 \n"}), BridgeConfig::tcp("10.0.0.5", 50505)},
        {"host unicode blanks trimmed", argv({"--bridge-host=\u3000\u00a0h.local\u2028"}), BridgeConfig::tcp("h.local", 50505)},
        {"host prefix alone", argv({"--bridge-host="}), BridgeConfig::tcp("", 50505)},
        {"host blanks only", argv({"--bridge-host=   "}), BridgeConfig::tcp("", 50505)},
        {"later host wins", argv({"--bridge-host=a", "--bridge-host=b"}), BridgeConfig::tcp("b", 50505)},
        {"host and port", argv({"--bridge-host=example.org", "--bridge-port=1234"}), BridgeConfig::tcp("example.org", 1234)},
        {"stdio beats host and port", argv({"--bridge-host=x", "--bridge-stdio", "--bridge-port=1"}), BridgeConfig::stdio()},
        {"stdio first", argv({"--bridge-stdio", "--bridge-host=x"}), BridgeConfig::stdio()},
        {"stdio repeated", argv({"--bridge-stdio", "--bridge-stdio"}), BridgeConfig::stdio()},
        {"stdio with value is not stdio", argv({"--bridge-stdio=1"}), BridgeConfig::tcp("127.0.0.1", 50505)},
        {"stdio in other case ignored", argv({"--BRIDGE-STDIO"}), BridgeConfig::tcp("127.0.0.1", 50505)},
        {"prefix without equals ignored", argv({"--bridge-port", "8080", "--bridge-host", "h"}),
         BridgeConfig::tcp("127.0.0.1", 50505)},
        {"unknown arguments ignored", argv({"-psn_0_1234", "--verbose", "stdio"}), BridgeConfig::tcp("127.0.0.1", 50505)},
        {"program path counts", {"--bridge-stdio"}, BridgeConfig::stdio()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole configuration is compared, so a case about the port also proves that the host
        // was left alone, and the other way round.
        EXPECT_EQ(LaunchOptions::parseBridgeArgs(c.args), c.expected);
    }
}

TEST(LaunchOptions, LocalStorePath) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string expected;
    };
    // Values are trimmed before the test for emptiness, so one made of blanks is passed over like
    // an empty one, and the default applies when none remains. Only "~" alone or "~/" at the start
    // stands for the home folder: "~/notes/store" becomes "/home/ada/notes/store", while "~bob/x"
    // and "/a/~/b" stay as given.
    const std::vector<Case> cases = {
        {"default under the data folder", argv({}), "/home/ada/.local/share/Pendrik/localstore"},
        {"given", argv({"--localstore=/var/lib/pill"}), "/var/lib/pill"},
        {"trimmed", argv({"--localstore= \t/var/lib/pill\n"}), "/var/lib/pill"},
        {"empty passed over, tilde expanded", argv({"--localstore=", "--localstore=~/notes/store"}),
         "/home/ada/notes/store"},
        {"blank passed over", argv({"--localstore=   ", "--localstore=/x"}), "/x"},
        {"first non-empty wins", argv({"--localstore=/first", "--localstore=/second"}), "/first"},
        {"tilde alone", argv({"--localstore=~"}), "/home/ada"},
        {"tilde of another user left alone", argv({"--localstore=~bob/x"}), "~bob/x"},
        {"tilde not leading", argv({"--localstore=/a/~/b"}), "/a/~/b"},
        {"relative kept", argv({"--localstore=store"}), "store"},
        {"only empty ones", argv({"--localstore=", "--localstore= "}), "/home/ada/.local/share/Pendrik/localstore"},
        {"without equals ignored", argv({"--localstore", "/x"}), "/home/ada/.local/share/Pendrik/localstore"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LaunchOptions::parseLocalStorePath(c.args, kDirs), c.expected);
    }
    // With "/" as home the parts must join with a single slash, giving "/s" and not "//s".
    UserDirectories rootHome{"/", "/.config", "/.local/share"};
    EXPECT_EQ(LaunchOptions::parseLocalStorePath(argv({"--localstore=~/s"}), rootHome), "/s");
}

TEST(LaunchOptions, StoreUnprocessedAudioAndWholeParse) {
    // The switch counts only as an exact match: neither an added value nor a leading blank is
    // accepted, but its position in the list does not matter.
    EXPECT_FALSE(LaunchOptions::parseStoreUnprocessedAudio(argv({})));
    EXPECT_FALSE(LaunchOptions::parseStoreUnprocessedAudio(argv({"--store-unprocessed-audio=1"})));
    EXPECT_FALSE(LaunchOptions::parseStoreUnprocessedAudio(argv({" --store-unprocessed-audio"})));
    EXPECT_TRUE(LaunchOptions::parseStoreUnprocessedAudio(argv({"--bridge-stdio", "--store-unprocessed-audio"})));

    // Uses a C-style array as main receives it. The count passed below must match the number of
    // entries, here 4 including the program name.
    const char* raw[] = {"plovin-pill", "--bridge-port=6000", "--localstore=~/ls", "--store-unprocessed-audio"};
    LaunchOptions options = LaunchOptions::parse(LaunchOptions::argumentsOf(4, raw), kDirs);
    // The tilde is expanded in the combined parse too, and the host keeps its default because only
    // a port was given.
    EXPECT_EQ(options, (LaunchOptions{BridgeConfig::tcp("127.0.0.1", 6000), "/home/ada/ls", true}));
}

TEST(TextTrim, TrimsUnicodeWhiteSpaceAndLineEndsOnly) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Blanks go from the ends only, so the one between a and b stays. White space outside ASCII
    // takes several bytes in UTF-8 and has to be removed as a whole: U+00A0 is C2 A0, so a lone C2
    // at the end is not a blank and must remain.
    const std::vector<Case> cases = {
        {"", ""},
        {"   ", ""},
        {" \t\r\n\v\fa b\t", "a b"},
        {"\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x\u3000", "x"},
        {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
        {"\xffx\xc2", "\xffx\xc2"},           // invalid UTF-8 is kept
        {"é ", "é"},
        {"\u00a0", ""},
    };
    for (const auto& c : cases) {
        // Shows the input on failure, since these cases have no names.
        SCOPED_TRACE(c.in);
        EXPECT_EQ(trimWhitespaceAndNewlines(c.in), c.out);
    }
    // Only A to Z change. The accented capital É keeps its bytes, although Unicode has a
    // lower-case form for it.
    EXPECT_EQ(asciiLowercased("TrUe\u00c9"), "true\u00c9");
}
