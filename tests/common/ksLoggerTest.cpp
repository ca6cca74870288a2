/*
 * Checks the file logger and the one-line records made for system failures. A message passes the
 * threshold derived from the configured level, has its line breaks flattened, may get a date
 * stamp, and is appended with CR LF; the tests then read the file back as text. The failure tests
 * cover how message and stack trace are folded into one record whose items end in '|', first as a
 * string and then through a logger. Files live in temporary folders, so each test that writes
 * starts without a log.
 */
#include "ksLogger.h"

#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ksClock.h"
#include "ksTempFolder.h"
#include "ksTempHome.h"
#include "ksText.h"

namespace {

// Must not be inlined, or its name could be missing from the trace it returns.
__attribute__((noinline)) std::string TraceFromAFrameNamedForTheTest()
{
    std::string trace = CurrentStackTrace();
    asm volatile("" ::: "memory"); // keeps this frame from becoming a tail call
    return trace;
}

// Counts matches that do not overlap, because the search resumes behind each match: "aa" is found
// once in "aaa". Part must not be empty, since the search would then never advance.
size_t CountOf(const std::string& Text, const std::string& Part)
{
    size_t count = 0;
    for (size_t at = Text.find(Part); at != std::string::npos; at = Text.find(Part, at + Part.size())) {
        ++count;
    }
    return count;
}

} // namespace

TEST(LoggerTest, ConfiguredLevelGivesTheThreshold)
{
    struct Case {
        int32_t LogLevel;
        uint8_t Threshold;
    };
    // The threshold is 4 minus the setting, held between 0 and 3: 3 gives 1, 100 gives 0 and -1
    // gives 3. A higher setting therefore lets more through.
    const Case cases[] = {{2, 2}, {3, 1}, {4, 0}, {100, 0}, {1, 3}, {0, 3}, {-1, 3}};
    for (const Case& c : cases) {
        EXPECT_EQ(LogLevelFromSetting(c.LogLevel), c.Threshold) << c.LogLevel;
    }
}

TEST(LoggerTest, LinesBelowTheThresholdAreNotWritten)
{
    TKsTempFolder folder;
    const std::string path = folder.File("kslog.log");
    // Setting 1 gives threshold 3, which drops the warning. The file appears only with the first
    // line that is really written, so it must not exist yet.
    TKsLogger logger(path, LogLevelFromSetting(1));
    logger.Log("warning", kLogWarning);
    EXPECT_FALSE(std::filesystem::exists(path));
    logger.Log("critical", kLogCritical);
    // Setting 4 gives threshold 0, and the change takes effect on the logger already in use.
    logger.SetThreshold(LogLevelFromSetting(4));
    logger.Log("detail", kLogDetail);
    const std::string text = ReadTextFile(path);
    EXPECT_EQ(CountOf(text, "\r\n"), 2u) << text;
    EXPECT_EQ(text.find("warning"), std::string::npos);
    EXPECT_NE(text.find("] critical\r\n"), std::string::npos);
    EXPECT_NE(text.find("] detail\r\n"), std::string::npos);
}

TEST(LoggerTest, StampedLineHasTheDateTimeAndCrLf)
{
    TKsTempFolder folder;
    const std::string path = folder.File("kslog.log");
    TKsLogger logger(path, kLogInformation);
    logger.Log("Server started.", kLogInformation);
    // The third argument set to false leaves the stamp out.
    logger.Log("unstamped", kLogCritical, false);
    logger.Log("two\r\nlines\nhere", kLogCritical, false);
    const std::string text = ReadTextFile(path);
    // Each CR and each LF inside a message becomes a space of its own, hence two spaces after
    // "two" and one after "lines". The time of day is optional in the pattern.
    const std::regex form("\\[\\d\\d/\\d\\d/\\d{4}( \\d\\d:\\d\\d:\\d\\d)?\\] Server started\\.\r\n"
                          "unstamped\r\n"
                          "two  lines here\r\n");
    EXPECT_TRUE(std::regex_match(text, form)) << text;
}

TEST(LoggerTest, FailuresCostOnlyTheMessage)
{
    TKsTempFolder folder;
    // Without a path there is nowhere to write: logging does nothing, while loading and deleting
    // report false.
    TKsLogger unnamed;
    unnamed.Log("nowhere", kLogCritical);
    EXPECT_TRUE(std::filesystem::is_empty(folder.Path()));
    TKsMemoryStream stream;
    EXPECT_FALSE(unnamed.LoadToStream(stream));
    EXPECT_FALSE(unnamed.DeleteLogFile());

    // The parent folders do not exist and the logger does not create them, so the line is lost
    // without an exception.
    TKsLogger missingFolder(folder.File("no/such/folder.log"));
    missingFolder.Log("lost", kLogCritical);
    EXPECT_FALSE(missingFolder.LoadToStream(stream));
    EXPECT_FALSE(missingFolder.DeleteLogFile());
}

TEST(LoggerTest, DeletedFileComesBackWithTheNextLine)
{
    TKsTempFolder folder;
    const std::string path = folder.File("kslog.log");
    TKsLogger logger(path);
    logger.Log("first", kLogCritical, false);
    // The stream starts with 100 old bytes, which shows that loading replaces the content instead
    // of writing over its beginning, and leaves the position at 0.
    TKsMemoryStream stream(std::vector<uint8_t>(100, 'x'));
    ASSERT_TRUE(logger.LoadToStream(stream));
    EXPECT_EQ(stream.AsString(), "first\r\n");
    EXPECT_EQ(stream.Position(), 0);

    EXPECT_TRUE(logger.DeleteLogFile());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(logger.LoadToStream(stream));
    EXPECT_FALSE(logger.DeleteLogFile());
    // Logging creates the file anew after a deletion, holding just the new line.
    logger.Log("second", kLogCritical, false);
    EXPECT_EQ(ReadTextFile(path), "second\r\n");
}

TEST(LoggerTest, ConcurrentLinesStayWhole)
{
    TKsTempFolder folder;
    const std::string path = folder.File("kslog.log");
    TKsLogger logger(path);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The logger is shared by reference, but t is captured by value because the loop goes on
        // changing it.
        threads.emplace_back([&logger, t] {
            for (int i = 0; i < 200; ++i) {
                logger.Log(Format("thread %d line %d", t, i), kLogCritical, false);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const std::string text = ReadTextFile(path);
    EXPECT_EQ(CountOf(text, "\r\n"), 800u);
    // Line by line: one pattern repeated over the whole text recurses once per line in the
    // library's matcher, deeper than a sanitized build's stack allows.
    const std::regex line("thread \\d line \\d+");
    // start moves past each CR LF, so ending at the size of the text proves that no piece of a
    // line is left over at the end.
    size_t start = 0;
    for (size_t end = text.find("\r\n"); end != std::string::npos; end = text.find("\r\n", start)) {
        EXPECT_TRUE(std::regex_match(text.substr(start, end - start), line)) << text.substr(start, end - start);
        start = end + 2;
    }
    EXPECT_EQ(start, text.size());
}

TEST(LoggerTest, SystemFailureRecords)
{
    // Reading the local clock before and after gives bounds for the DateTime in the record, so the
    // test needs no fixed time.
    const int64_t before = LocalNowSeconds();
    // An empty trace leaves out the whole StackTrace item. The CR LF pair becomes a single space
    // here, unlike in a logged line.
    const std::string record = FormatSystemFailure("a\r\nb", "");
    const int64_t after = LocalNowSeconds();
    std::smatch match;
    ASSERT_TRUE(std::regex_match(record, match, std::regex("Text=a b\\|DateTime=(\\d+)\\|"))) << record;
    const int64_t seconds = StrToInt64(match[1].str());
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);

    struct Case {
        const char* Text;
        const char* Trace;
        const char* Start; // the record up to DateTime
    };
    // Lines of the trace are trimmed and each is closed by a comma, and an empty line between
    // others stays as an empty entry: "f|g", "" and "h" give "f/g,,h,". A '|' in the input becomes
    // '/', since '|' ends an item.
    const Case cases[] = {
        {"boom", "  x  \r\ny", "Text=boom|StackTrace=x,y,|"},
        {"", "x\ny\n", "StackTrace=x,y,|"},
        {"a|b", "f|g\r\n\r\nh", "Text=a/b|StackTrace=f/g,,h,|"},
        {"  padded \n", "", "Text=  padded|"}, // the item is trimmed, not its value
    };
    for (const Case& c : cases) {
        const std::string text = FormatSystemFailure(c.Text, c.Trace);
        // rfind with position 0 can match only at the very start, so this is a prefix test.
        EXPECT_EQ(text.rfind(c.Start, 0), 0u) << text;
        EXPECT_TRUE(std::regex_match(text.substr(std::strlen(c.Start)), std::regex("DateTime=\\d+\\|"))) << text;
    }
}

TEST(LoggerTest, StackTraceNamesTheCallingFrames)
{
    const std::string trace = TraceFromAFrameNamedForTheTest();
    EXPECT_NE(trace.find("TraceFromAFrameNamedForTheTest"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("CurrentStackTrace"), std::string::npos) << "its own frame is left out:\n" << trace;
}

TEST(LoggerTest, SystemFailureLogGetsOneUnstampedRecordPerFailure)
{
    // Has to exist before the log path is asked for, because that path is expected inside this
    // home.
    TKsTempHome home;
    const std::string path = LogFolderFile("sysfailures.log");
    EXPECT_EQ(path, home.File("log/sysfailures.log"));
    TKsLogger failures(path);
    LogSystemFailure(failures, "Access violation | at 0");
    const std::string text = ReadTextFile(path);
    EXPECT_EQ(CountOf(text, "\r\n"), 1u);
    EXPECT_EQ(text.rfind("Text=Access violation / at 0|StackTrace=#0 ", 0), 0u) << text;
    // gtest builds the name of the test's class from the test name, so the frame of this very test
    // can be recognised in the trace.
    EXPECT_NE(text.find("SystemFailureLogGetsOneUnstampedRecordPerFailure"), std::string::npos) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex(",\\|DateTime=\\d+\\|\r\n$"))) << text;
}
