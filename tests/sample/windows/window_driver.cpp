// Drives KarvelSample.exe (beside this program) under wine as a user
// would, through window messages: it finds the controls by their names
// (the "KarvelName" property), types into Text4 with WM_CHAR, presses
// buttons with BM_CLICK and reads the log Text3 with WM_GETTEXT, against
// the test network's unit A (the options of wine_run.cpp); then a copy
// without Karvel.dll beside it. Prints a line per check and exits non-zero
// when one fails. --unit-data and --unit-status give what the unit answers
// to Command5 (0 and 0 unless given).
//   sample_window_driver --unit-ip=IP --unit-mac=MAC ... [--unit-data=N --unit-status=N]
//                        [--picture-signal=PATH]
// With --picture-signal, after the first three presses it writes the
// window's place on the screen to PATH.ready and waits for PATH.done.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

namespace {

// Runs three copies of the sample in turn: one with a working library, one with none and one
// beside a file that is no library. Sample starts the process, waits for its main window and maps
// the child windows by name; after that, texts and clicks go as sent messages that return when
// handled, so a result can be read right after a press. Within the first copy the order of steps
// matters, because log lines of earlier presses are counted by later checks. Expect prints each
// outcome and adds failures to this count, which decides the exit code, while a copy that shows no
// window ends the run at once.
int failures = 0;

// The first call measures and the second fills. The length is passed explicitly, so no terminator
// is counted, and an empty text gives n = 0, skips the second call and returns an empty string.
std::string Utf8(const std::wstring &text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n : 0, '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
    return out;
}

// The same two steps in the other direction, with n counted in UTF-16 units.
std::wstring Wide(const std::string &utf8) {
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(n > 0 ? n : 0, L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), static_cast<int>(utf8.size()), &out[0], n);
    return out;
}

void Expect(bool ok, const std::string &what) {
    printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    // Flushed line by line, so that the results so far are visible even if the run hangs or is
    // killed later.
    fflush(stdout);
    if (!ok) failures++;
}

void Expect_Equal(const std::string &actual, const std::string &expected, const std::string &what) {
    Expect(actual == expected,
           what + (actual == expected ? "" : ": got \"" + actual + "\", want \"" + expected + "\""));
}

// Returns what follows the first argument that begins with name, so name must include the "=". A
// missing option and an empty one both give "", which atoi in main turns into 0.
std::string Option(int argc, char **argv, const char *name) {
    size_t length = strlen(name);
    for (int i = 1; i < argc; i++)
        if (strncmp(argv[i], name, length) == 0) return argv[i] + length;
    return "";
}

// The program under test: its process, main window and named controls.
class Sample {
public:
    // Starts the program in its own folder, where it finds Karvel.dll or not.
    bool start(const std::wstring &program) {
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        // CreateProcessW may write into the command line, so it gets a modifiable string of its
        // own. The quotes keep a path with spaces together as one argument.
        std::wstring command = L"\"" + program + L"\"";
        std::wstring folder = program.substr(0, program.find_last_of(L"\\/"));
        if (!CreateProcessW(program.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &startup,
                            &process_))
            return false;
        WaitForInputIdle(process_.hProcess, 20000);
        // The main window's appearance is the sign that the program is ready.
        for (int tries = 0; tries < 200 && !window_; tries++) {
            // The callback is a plain function, so the object travels through the LPARAM and
            // window_ is set from there. With 200 tries of 100 ms the wait is about 20 seconds.
            EnumWindows(Find_Main, reinterpret_cast<LPARAM>(this));
            if (!window_) Sleep(100);
        }
        if (!window_) return false;
        // The controls are collected once, here. One created later would not be found by name.
        EnumChildWindows(window_, Find_Control, reinterpret_cast<LPARAM>(this));
        return true;
    }

    HWND window() const { return window_; }
    // Gives null for a name that was not found at the start.
    HWND control(const char *name) {
        auto found = controls_.find(name);
        return found == controls_.end() ? nullptr : found->second;
    }
    size_t control_count() const { return controls_.size(); }

    // Asks for the length first, then for the text with room for the terminator. copied does not
    // include the terminator, so the resize cuts it off. The timeouts keep a hung program from
    // blocking the driver for good.
    std::string text(const char *name) {
        HWND c = control(name);
        DWORD_PTR length = 0;
        SendMessageTimeoutW(c, WM_GETTEXTLENGTH, 0, 0, SMTO_BLOCK, 30000, &length);
        std::wstring buffer(length + 1, L'\0');
        DWORD_PTR copied = 0;
        SendMessageTimeoutW(c, WM_GETTEXT, length + 1, reinterpret_cast<LPARAM>(&buffer[0]), SMTO_BLOCK, 30000,
                            &copied);
        buffer.resize(copied);
        return Utf8(buffer);
    }
    // Replaces the whole text in one message, with no key messages as type sends them.
    void set_text(const char *name, const std::string &text) {
        std::wstring wide = Wide(text);
        SendMessageTimeoutW(control(name), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(wide.c_str()), SMTO_BLOCK, 30000,
                            nullptr);
    }
    // Sends one WM_CHAR per UTF-16 unit, with a repeat count of 1, and waits for each to be
    // handled, so the keys arrive in order.
    void type(const char *name, const std::string &keys) {
        for (wchar_t c : Wide(keys)) SendMessageTimeoutW(control(name), WM_CHAR, c, 1, SMTO_BLOCK, 30000, nullptr);
    }
    // Returns once the click's handler has run, library calls included.
    void click(const char *name) { SendMessageTimeoutW(control(name), BM_CLICK, 0, 0, SMTO_BLOCK, 60000, nullptr); }

    // Splits at "\r\n" and keeps empty lines in between: "a\r\n\r\nb\r\n" gives "a", "" and "b". A
    // break at the very end adds no empty line, and a last piece without a break still counts as a
    // line.
    std::vector<std::string> log_lines() {
        std::string all = text("Text3");
        std::vector<std::string> lines;
        size_t start = 0;
        for (size_t end; (end = all.find("\r\n", start)) != std::string::npos; start = end + 2)
            lines.push_back(all.substr(start, end - start));
        if (start < all.size()) lines.push_back(all.substr(start));
        return lines;
    }

    // Posts WM_CLOSE and then waits for the process itself to end. The code starts at 1, so a
    // program that has not ended after 20 seconds is terminated and reported as a failure. The
    // handles are closed here, so call it once per start.
    DWORD close() {
        PostMessageW(window_, WM_CLOSE, 0, 0);
        DWORD code = 1;
        if (WaitForSingleObject(process_.hProcess, 20000) == WAIT_OBJECT_0)
            GetExitCodeProcess(process_.hProcess, &code);
        else TerminateProcess(process_.hProcess, 1);
        CloseHandle(process_.hProcess);
        CloseHandle(process_.hThread);
        return code;
    }

private:
    PROCESS_INFORMATION process_ = {};
    HWND window_ = nullptr;
    // Window handles by control name, such as "Text4" or "Label15_0". They belong to the other
    // process and are not destroyed here.
    std::map<std::string, HWND> controls_;

    // Accepts a window only if it belongs to the started process, has the sample's window class
    // and is visible, so another running copy is not mistaken for this one. Returning TRUE
    // continues the enumeration and FALSE ends it at the match.
    static BOOL CALLBACK Find_Main(HWND window, LPARAM self_param) {
        auto *self = reinterpret_cast<Sample *>(self_param);
        DWORD pid = 0;
        GetWindowThreadProcessId(window, &pid);
        wchar_t name[64] = {};
        GetClassNameW(window, name, 64);
        if (pid != self->process_.dwProcessId || wcscmp(name, L"KarvelSamplePelmo") != 0 || !IsWindowVisible(window))
            return TRUE;
        self->window_ = window;
        return FALSE;
    }
    // The property holds a global atom and not a pointer, since a pointer would mean nothing in
    // this process. Children without the property yield atom 0 and are left out, and returning
    // TRUE keeps the enumeration going to the last child.
    static BOOL CALLBACK Find_Control(HWND child, LPARAM self_param) {
        auto *self = reinterpret_cast<Sample *>(self_param);
        ATOM atom = static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(GetPropW(child, L"KarvelName")));
        wchar_t name[64];
        if (atom && GlobalGetAtomNameW(atom, name, 64) > 0) self->controls_[Utf8(name)] = child;
        return TRUE;
    }
};

// Cuts the path of this program after its last separator, which is kept, so file can be a name or
// a relative path such as "without-library\\KarvelSample.exe".
std::wstring Beside_Me(const wchar_t *file) {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring directory(path, n);
    return directory.substr(0, directory.find_last_of(L"\\/") + 1) + file;
}

// True for a folder as well as for a file.
bool Exists(const std::string &path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Hands the window's place on the screen to the picture's taker and waits
// until it has the picture.
void Wait_For_Picture(Sample &sample, const std::string &signal) {
    RECT r;
    GetWindowRect(sample.window(), &r);
    // Written under another name and renamed when complete, because the other side opens the
    // .ready file as soon as it exists and could otherwise read half a line.
    FILE *ready = fopen((signal + ".tmp").c_str(), "w");
    if (!ready) return;
    fprintf(ready, "%ld %ld %ld %ld\n", r.left, r.top, r.right - r.left, r.bottom - r.top);
    fclose(ready);
    MoveFileA((signal + ".tmp").c_str(), (signal + ".ready").c_str());
    // Gives up after 600 waits of 100 ms, about a minute, and lets the checks go on without the
    // picture.
    for (int tries = 0; tries < 600 && !Exists(signal + ".done"); tries++) Sleep(100);
}

// The size is compared first, since the subtraction would wrap around for a text shorter than end.
bool Ends_With(const std::string &text, const std::string &end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

} // namespace

int main(int argc, char **argv) {
    std::string ip = Option(argc, argv, "--unit-ip="), mac = Option(argc, argv, "--unit-mac=");
    std::string signal = Option(argc, argv, "--picture-signal=");
    int data = atoi(Option(argc, argv, "--unit-data=").c_str()),
        status = atoi(Option(argc, argv, "--unit-status=").c_str());
    if (ip.empty() || mac.empty()) {
        fprintf(stderr, "usage: sample_window_driver --unit-ip=IP --unit-mac=MAC [--picture-signal=PATH]\n");
        return 2;
    }
    Sample sample;
    if (!sample.start(Beside_Me(L"KarvelSample.exe"))) {
        printf("FAIL KarvelSample.exe did not show its window\n");
        return 1;
    }
    // A different count means that a control is missing or carries no name, which the later checks
    // by name would show less clearly.
    Expect(sample.control_count() == 97,
           "every control is found by its name (" + std::to_string(sample.control_count()) + ")");

    // The MAC key filter: lower case goes in raised, ':' and 'g' not at all.
    std::string typed;
    // Lowers A to F by adding 32 ('C', 67, becomes 'c', 99) and leaves digits and hyphens alone.
    // The check then expects the filter to restore mac exactly, so mac must be given in upper
    // case.
    for (char c : mac) typed += static_cast<char>(c >= 'A' && c <= 'F' ? c + 32 : c);
    sample.set_text("Text4", "");
    // The two refused keys go in after the sixth character: "00-20-4A" is typed as "00-20-:g4a".
    // mac needs at least six characters for the second substr.
    sample.type("Text4", typed.substr(0, 6) + ":g" + typed.substr(6));
    Expect_Equal(sample.text("Text4"), mac, "Text4 takes the typed address through the key filter");

    // Emptied so that the address checked below can only have come from Command4's search.
    sample.set_text("Text2", "");
    sample.click("Command6");
    std::vector<std::string> open = {"成功", "", "ＤＬＬのバージョンを読み出す・・・成功",
                                     "　ＤＬＬのバージョン = Karvel.DLL Rev. 2.001"};
    // Compares the whole log, so it also shows that nothing was logged before this first press.
    Expect(sample.log_lines() == open, "Command6 opens the library and logs its version");

    sample.click("Command4");
    std::vector<std::string> lines = sample.log_lines();
    // Four lines from Command6 and two new ones make six. The size is tested first, which keeps
    // the indexes below within the list.
    Expect(lines.size() == 6 && lines[4] == "ＭＡＣアドレスからＩＰアドレスを検索・・・成功" &&
               lines[5] == "　ＩＰアドレス = " + ip,
           "Command4 finds the unit");
    Expect_Equal(sample.text("Text2"), ip, "Text2 holds the unit's address");

    sample.click("Command5");
    lines = sample.log_lines();
    // Takes the last three lines, or the whole log when it has fewer, so the iterator can't fall
    // before the beginning.
    std::vector<std::string> tail(lines.begin() + (lines.size() > 3 ? lines.size() - 3 : 0), lines.end());
    Expect(tail == std::vector<std::string>{"----------------------", "Dv_InOut(" + ip + ", 255, Rdata, Status)",
                                            "受信データ = " + std::to_string(data) +
                                                ", 受信ステータス = " + std::to_string(status)},
           "Command5 logs the call and what came back");
    // Bit 0 of the data decides the word in row 0: with data 5 it is on, with data 4 it is off.
    Expect_Equal(sample.text("Label15_0"), data & 1 ? "オン" : "オフ", "DataDisp shows the data bits");
    Expect_Equal(sample.text("Label14_0"), status & 1 ? "ﾌｫﾄｶﾌﾟﾗ" : "ﾘﾚｰ接点", "DataDisp shows the channel kinds");

    if (!signal.empty()) Wait_For_Picture(sample, signal);

    sample.set_text("Text5", "192.168.77.200");
    sample.click("Command3");
    lines = sample.log_lines();
    // Exactly twenty lines also proves that the earlier output was replaced, as an append would
    // leave more.
    Expect(lines.size() == 20 && lines[0] == "-------------------------------" &&
               lines[3] == "　プロンプト>arp -s 192.168.77.200 " + mac &&
               lines[19] == "-------------------------------",
           "Command3 replaces the log with the twenty address steps");

    // The walking-bit test, until three ticks have shown what came back.
    sample.set_text("Text3", "");
    sample.set_text("Text12", "0.1");
    sample.click("Command10");
    // One start line and three ticks make four lines. The wait ends after about 30 seconds in case
    // ticks fail to come.
    for (int tries = 0; tries < 300 && sample.log_lines().size() < 4; tries++) Sleep(100);
    // The same button stops the test, and its closing line becomes the last one in the log.
    sample.click("Command10");
    lines = sample.log_lines();
    bool ticks = lines.size() >= 5;
    // Looks at the lines strictly between the first and the last and stops at the first that is no
    // tick. With fewer than five lines, ticks is already false, so neither this loop nor front()
    // and back() below touch a list too short for them.
    for (size_t i = 1; ticks && i + 1 < lines.size(); i++) ticks = lines[i].rfind("受信データ = ", 0) == 0;
    Expect(ticks && lines.front() == "--- 動作テスト開始 -----" && lines.back() == "--- 終了 -----",
           "the walking-bit test starts, ticks and stops (" + std::to_string(lines.size()) + " lines)");

    sample.set_text("Text3", "");
    sample.click("Command9");
    lines = sample.log_lines();
    // The total in the third line must agree with what Text11 shows, so the two are compared with
    // each other and not with a fixed time.
    Expect(lines.size() == 4 && lines[0] == "---------------------------" &&
               lines[1] == "Dv_InOut() を 10回 繰り返す" && lines[2].find(" ～ ") != std::string::npos &&
               Ends_With(lines[2], " = " + sample.text("Text11") + "秒") && Ends_With(lines[3], "秒/回"),
           "the speed test of 10 calls reports its time");

    // Zero needs a normal end within the wait: a program that had to be terminated gives 1.
    Expect(sample.close() == 0, "the window closes and the program ends");

    // Without Karvel.dll beside it, a press logs why and makes no call.
    Sample alone;
    if (!alone.start(Beside_Me(L"without-library\\KarvelSample.exe"))) {
        printf("FAIL KarvelSample.exe without its library did not show its window\n");
        return 1;
    }
    const std::string cannot = "ライブラリ Karvel.dll を読み込めません：";
    for (const char *button : {"Command6", "Command5"}) {
        alone.set_text("Text3", "");
        alone.click(button);
        lines = alone.log_lines();
        // The line must be longer than the fixed beginning, which shows that a reason follows it.
        // The reason's own wording is left open, as it comes from the system.
        Expect(lines.size() == 1 && lines[0].rfind(cannot, 0) == 0 && lines[0].size() > cannot.size(),
               std::string(button) +
                   " without the library logs one line with the reason: " + (lines.empty() ? "" : lines[0]));
    }
    Expect(alone.close() == 0, "the window without its library closes");

    // A Karvel.dll that is no library (as one of the other width): the
    // system's reason names the file where its text has a place for it.
    Sample bad;
    if (!bad.start(Beside_Me(L"bad-library\\KarvelSample.exe"))) {
        printf("FAIL KarvelSample.exe beside a bad library did not show its window\n");
        return 1;
    }
    bad.set_text("Text3", "");
    bad.click("Command6");
    lines = bad.log_lines();
    // Windows message texts can hold "%1" as a place for a file name, which must have been filled
    // in. The search for the name starts after the fixed beginning, because that part already
    // contains "Karvel.dll".
    Expect(lines.size() == 1 && lines[0].rfind(cannot, 0) == 0 && lines[0].find("%1") == std::string::npos &&
               lines[0].find("Karvel.dll", cannot.size()) != std::string::npos,
           "a bad library logs the system's reason with the file's name: " + (lines.empty() ? "" : lines[0]));
    Expect(bad.close() == 0, "the window beside a bad library closes");
    printf("%d failed\n", failures);
    return failures == 0 ? 0 : 1;
}
