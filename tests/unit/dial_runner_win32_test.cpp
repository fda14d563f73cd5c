// The console command runner on the real process and pipe functions.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "dial/console_command.h"
#include "dial/console_runner_win32.h"
#include "dial/ping_launcher_win32.h"

namespace dial {
namespace {

using namespace std::string_literals;

// Code page 936, used both to turn command text into wide text and to read the output.
constexpr unsigned kGbk = 936;
constexpr int kWindows7 = 0x601;

// No chunk observer. The result is the captured text up to its first NUL, as
// OutputEndsAtTheFirstNul shows.
std::string run(std::string_view command, int osVersionWord = kWindows7) {
    return runConsoleCommand(command, nullptr, kGbk, osVersionWord);
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // Each search restarts one byte past the last match. Counting "\n" also counts the LF inside
    // each CR LF.
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A file in the temporary folder, removed at the end of the test.
class TempFile {
public:
    // CREATE_ALWAYS truncates a file left by an earlier run. GetTempPathA returns the folder with
    // a trailing backslash, so the name is joined straight on.
    TempFile(const char* name, const std::string& bytes) {
        char folder[MAX_PATH] = {};
        GetTempPathA(MAX_PATH, folder);
        path_ = std::string(folder) + name;
        HANDLE file = CreateFileA(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD written = 0;
        WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
        CloseHandle(file);
    }
    // The file is removed when the object leaves scope, even if an expectation failed.
    ~TempFile() { DeleteFileA(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Wine's cmd writes its "not recognized" message to stderr, so with stdout
// sent to NUL the message alone shows that stderr is captured.
TEST(DialRunner, CapturesStdoutAndStderrWithLineBreaksKept) {
    const std::string output = run("cmd /c echo to-out& no-such-program-4711 a >nul& echo end");
    // Guards the substr calls below, which need at least eight and five bytes.
    ASSERT_GE(output.size(), 10u);
    EXPECT_EQ(output.substr(0, 8), "to-out\r\n");
    EXPECT_NE(output.find("no-such-program-4711"), std::string::npos) << output;
    EXPECT_EQ(output.substr(output.size() - 5), "end\r\n");
    // One CR LF each for the two echo lines and the error message; no bare LF is added and no CR
    // is dropped.
    EXPECT_EQ(count(output, "\r\n"), 3u) << output;
    EXPECT_EQ(count(output, "\n"), 3u) << "line breaks stay CR LF";
}

TEST(DialRunner, EmptyResults) {
    const struct {
        const char* name;
        const char* command;
    } cases[] = {
        {"empty command", ""},
        {"command that prints nothing", "cmd /c rem"},
        {"blank command", " "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both the wrapper's text and the raw multi-byte capture must be empty. Unlike non-empty
        // output, whose raw capture ends with a NUL, nothing at all is added when nothing was
        // read.
        EXPECT_EQ(run(c.command), "");
        // A NUL-terminated UTF-16 command, the form captureConsoleOutput takes.
        EXPECT_TRUE(captureConsoleOutput(textToWide(c.command, Terminator::with, kGbk), nullptr,
                                         OutputForm::multiByte, kGbk, kWindows7)
                        .empty());
    }
}

TEST(DialRunner, MissingProgramGivesTheInterpretersMessage) {
    const std::string output = run("cmd /c no-such-program-4711 a b");
    EXPECT_NE(output.find("no-such-program-4711"), std::string::npos) << output;
}

// cmd's own tools stop at a NUL byte, so this test program serves as the
// child that writes one: run with kChildVariable set, the test below prints
// raw bytes instead of doing nothing.
constexpr char kChildVariable[] = "DIAL_RUNNER_TEST_WRITE_NUL";

TEST(DialRunnerChild, WritesANulByteWhenAsked) {
    if (GetEnvironmentVariableA(kChildVariable, nullptr, 0) == 0) return;
    // The s suffix keeps the embedded NUL, which a plain literal would end the string at.
    const std::string bytes = "<<before\0after>>\r\n"s;
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()),
              &written, nullptr);
}

TEST(DialRunner, OutputEndsAtTheFirstNul) {
    char self[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    // Runs this same test program, with a filter that selects only the child test.
    const std::string command =
        "cmd /c " + std::string(self) + " --gtest_filter=DialRunnerChild.WritesANulByteWhenAsked";
    // Set before both runs and cleared after them, so only these child runs take the writing
    // branch.
    SetEnvironmentVariableA(kChildVariable, "1");
    const std::string output = run(command);
    const ByteBuffer raw = captureConsoleOutput(textToWide(command, Terminator::with, kGbk),
                                                nullptr, OutputForm::multiByte, kGbk, kWindows7);
    SetEnvironmentVariableA(kChildVariable, nullptr);

    // The child's gtest banner comes before its bytes, so only the tail is compared. The wrapper
    // cuts at the first NUL, while the raw capture keeps the rest and ends with one NUL of its
    // own.
    ASSERT_GE(output.size(), 8u) << output;
    EXPECT_EQ(output.substr(output.size() - 8), "<<before");
    EXPECT_NE(raw.find("<<before\0after>>\r\n"s), std::string::npos)
        << "the raw capture keeps the bytes after the NUL";
    EXPECT_EQ(raw.back(), '\0');
}

TEST(DialRunner, GbkBytesPassUnchanged) {
    const std::string gbk = "\xBF\xED\xB4\xF8 \xC1\xAC\xBD\xD3\r\n";  // 宽带 连接
    const TempFile file("dial_runner_gbk.txt", gbk);
    // type copies the file's bytes to stdout, and with code page 936 they come back byte for byte,
    // not re-encoded.
    EXPECT_EQ(run("cmd /c type \"" + file.path() + "\""), gbk);
}

TEST(DialRunner, OutputInManyChunksKeepsItsOrder) {
    int chunks = 0;
    const std::string command = "cmd /c for /l %i in (1,1,3000) do @echo line %i";
    // 3000 lines must arrive in more than one chunk. The observer returns 0 to let reading go on,
    // and the text cut at the NUL must equal every line in order.
    const ByteBuffer raw = captureConsoleOutput(
        textToWide(command, Terminator::with, kGbk),
        [&](const char* chunk) {
            EXPECT_NE(chunk, nullptr);
            ++chunks;
            return 0;
        },
        OutputForm::multiByte, kGbk, kWindows7);
    ASSERT_FALSE(raw.empty());
    const std::string output(upToNul(raw));
    EXPECT_GT(chunks, 1);
    EXPECT_EQ(count(output, "\r\n"), 3000u);
    std::string expected;
    for (int i = 1; i <= 3000; ++i) expected += "line " + std::to_string(i) + "\r\n";
    EXPECT_EQ(output, expected);
}

TEST(DialRunner, ObserverSeesEachChunkAndCanStopTheReading) {
    const std::string command = "cmd /c for /l %i in (1,1,3000) do @echo line %i";
    std::string firstChunk;
    // A non-zero return stops reading after the first chunk. The raw capture is then exactly that
    // chunk plus one terminating NUL.
    const ByteBuffer raw = captureConsoleOutput(
        textToWide(command, Terminator::with, kGbk),
        [&](const char* chunk) {
            firstChunk = chunk;
            return 1;
        },
        OutputForm::multiByte, kGbk, kWindows7);
    ASSERT_FALSE(firstChunk.empty());
    EXPECT_EQ(raw, firstChunk + '\0');
}

TEST(DialRunner, WideOutputConvertsChunksAndResult) {
    std::wstring seen;
    // In OutputForm::wide the capture is UTF-16LE: "hi\r\n" becomes two bytes per character plus a
    // two-byte NUL. Each chunk given to the observer reads as a NUL-terminated wide string.
    const ByteBuffer raw = captureConsoleOutput(
        textToWide("cmd /c echo hi", Terminator::with, kGbk),
        [&](const char* chunk) {
            seen += reinterpret_cast<const wchar_t*>(chunk);
            return 0;
        },
        OutputForm::wide, kGbk, kWindows7);
    EXPECT_EQ(raw, "h\0i\0\r\0\n\0\0\0"s);
    EXPECT_EQ(seen, L"hi\r\n");
}

// Standard input is empty: a command that reads it goes on at once and its
// output is all there.
TEST(DialRunner, CommandReadingInputNeitherHangsNorLosesOutput) {
    // set /p meets the end of the empty input at once, so "after" still prints.
    EXPECT_EQ(run("cmd /c echo before& set /p x=& echo after"), "before\r\nafter\r\n");
}

// Version words below 0x501 select command.com, the others cmd.exe. The 0x500 run is checked only
// where command.com is absent from the system folder, and it gives empty output because nothing
// starts.
TEST(DialRunner, InterpreterFollowsTheVersionWord) {
    char folder[MAX_PATH] = {};
    GetSystemDirectoryA(folder, MAX_PATH);
    const bool hasCommandCom =
        GetFileAttributesA((std::string(folder) + "\\command.com").c_str()) !=
        INVALID_FILE_ATTRIBUTES;
    EXPECT_EQ(run("echo xp", 0x501), "xp\r\n");
    EXPECT_EQ(run("echo ten", 0xA00), "ten\r\n");
    if (!hasCommandCom) {
        EXPECT_EQ(run("echo old", 0x500), "") << "command.com is missing here, so nothing starts";
    }
}

// The stand-in dial-up entry, when the prefix has it, with a config and log
// folder of this test's own.
class DialRunnerWithStandIn : public ::testing::Test {
protected:
    // Skips unless rasdial.exe is in the system folder. Otherwise it makes a folder of its own
    // under temp and deletes its old log so line counts start from zero. It then points
    // RASDIAL_SIM_DIR at the folder; TearDown only clears the variable and leaves the folder.
    void SetUp() override {
        char folder[MAX_PATH] = {};
        GetSystemDirectoryA(folder, MAX_PATH);
        if (GetFileAttributesA((std::string(folder) + "\\rasdial.exe").c_str()) ==
            INVALID_FILE_ATTRIBUTES)
            GTEST_SKIP() << "rasdial stand-in not installed; run scripts/setup";
        char temp[MAX_PATH] = {};
        GetTempPathA(MAX_PATH, temp);
        simFolder_ = std::string(temp) + "dial-runner-sim";
        CreateDirectoryA(simFolder_.c_str(), nullptr);
        DeleteFileA((simFolder_ + "\\log.txt").c_str());
        SetEnvironmentVariableA("RASDIAL_SIM_DIR", simFolder_.c_str());
    }
    void TearDown() override { SetEnvironmentVariableA("RASDIAL_SIM_DIR", nullptr); }

    // Overwrites config.txt with exactly these lines on each call.
    void configure(const std::string& lines) {
        const std::string path = simFolder_ + "\\config.txt";
        HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD written = 0;
        WriteFile(file, lines.data(), static_cast<DWORD>(lines.size()), &written, nullptr);
        CloseHandle(file);
    }
    // Reads the whole log, or returns empty text when there is no log yet. The loop ends when a
    // read fails or returns zero bytes at the end of the file.
    std::string log() {
        std::string text;
        HANDLE file = CreateFileA((simFolder_ + "\\log.txt").c_str(), GENERIC_READ,
                                  FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) return text;
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
        CloseHandle(file);
        return text;
    }

    std::string simFolder_;
};

// Each case rewrites the config with zero delay and one mode, runs one command, and looks for a
// marker present in every output plus the case's own piece.
TEST_F(DialRunnerWithStandIn, ModesOfTheStandIn) {
    const struct {
        const char* mode;
        const char* command;
        const char* expectedPiece;  // must be in the output
        bool endsAtNul;
    } cases[] = {
        {"ok", "cmd /c rasdial VadaDOZO user01 pw", "\xD2\xD1\xC1\xAC\xBD\xD3\xB5\xBD VadaDOZO", false},  // 已连接到
        {"ok", "cmd /c rasdial VadaDOZO /disconnect", "\xD2\xD1\xB6\xCF\xBF\xAA", false},  // 已断开
        {"fail", "cmd /c rasdial VadaDOZO user01 pw", "691", false},  // error text on stderr
        {"nul", "cmd /c rasdial VadaDOZO user01 pw", "before NUL", true},
        {"badgbk", "cmd /c rasdial VadaDOZO user01 pw", "\x81\x20\xFF\x80\xFE", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + ": " + c.command);
        configure(std::string("delay_ms=0\r\nmode=") + c.mode + "\r\n");
        const std::string output = run(c.command);
        EXPECT_NE(output.find("\xC4\xA3\xC4\xE2"), std::string::npos) << output;  // 模拟
        EXPECT_NE(output.find(c.expectedPiece), std::string::npos) << output;
        // The output is cut at the NUL, so it must end with the ten characters before it.
        if (c.endsAtNul) EXPECT_EQ(output.substr(output.size() - 10), "before NUL");
    }
    // Five runs give five CR LF-ended log lines. The failed run's line holds its code and the
    // command, separated by tabs.
    EXPECT_EQ(count(log(), "\r\n"), 5u);
    EXPECT_NE(log().find("\t691\trasdial VadaDOZO user01 pw\r\n"), std::string::npos) << log();
}

// Without a password the stand-in asks on standard input; the runner's empty
// input answers at once, and the prompt is not lost.
TEST_F(DialRunnerWithStandIn, PasswordPromptGetsAnEmptyInput) {
    // Without a password the command prompts; the empty input answers at once, and the log records
    // the run.
    configure("delay_ms=0\r\n");
    const std::string asked = run("cmd /c rasdial VadaDOZO user01");
    EXPECT_NE(asked.find("\xC7\xEB\xCA\xE4\xC8\xEB\xC3\xDC\xC2\xEB"), std::string::npos)  // 请输入密码
        << asked;
    EXPECT_NE(log().find("\t703\trasdial VadaDOZO user01\r\n"), std::string::npos) << log();
}

TEST(DialPingLauncher, StartsWithoutWaitingForTheEnd) {
    const struct {
        const char* commandLine;
        bool started;
    } cases[] = {
        {"cmd /c rem", true},
        {"no-such-program-4711 127.0.0.1", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.commandLine);
        // startVisibleProcess reports whether a process started; a missing program or an empty
        // line gives false.
        EXPECT_EQ(startVisibleProcess(c.commandLine), c.started);
    }
    // Four pings a second apart run on after the launcher has returned.
    const DWORD before = GetTickCount();
    EXPECT_TRUE(startVisibleProcess("cmd /c ping -n 4 127.0.0.1 >nul"));
    EXPECT_LT(GetTickCount() - before, 2000u);
}

}  // namespace
}  // namespace dial
