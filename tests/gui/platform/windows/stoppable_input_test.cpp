#include "gui/shell/stoppable_input.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <string_view>

namespace quintarel::gui {
namespace {

// An anonymous pipe: the reader's end as a C runtime descriptor, as standard input is one.
class Pipe {
public:
    Pipe() {
        HANDLE read = nullptr;
        if (::CreatePipe(&read, &writer_, nullptr, 0) == FALSE) {
            ADD_FAILURE() << "CreatePipe: " << ::GetLastError();
            return;
        }
        reader_ = ::_open_osfhandle(reinterpret_cast<intptr_t>(read), _O_RDONLY | _O_BINARY);
    }
    ~Pipe() {
        closeWriter();
        if (reader_ >= 0) {
            ::_close(reader_);
        }
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    int reader() const { return reader_; }
    void write(std::string_view text) {
        DWORD written = 0;
        ASSERT_TRUE(::WriteFile(writer_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
        ASSERT_EQ(written, text.size());
    }
    void closeWriter() {
        if (writer_ != nullptr) {
            ::CloseHandle(writer_);
            writer_ = nullptr;
        }
    }

private:
    HANDLE writer_ = nullptr;
    int reader_ = -1;
};

TEST(StoppableInput, GivesEveryLineThenTheEnd) {
    struct Case {
        std::string_view name;
        std::string_view text;
    };
    for (const auto& c : {Case{"LF", "uno\n\ndos"}, Case{"CR LF", "uno\r\n\r\ndos"}}) {
        SCOPED_TRACE(c.name);
        Pipe pipe;
        StoppableInput input(pipe.reader());
        pipe.write(c.text);
        pipe.closeWriter();
        EXPECT_EQ(input.next(), "uno");
        EXPECT_EQ(input.next(), "");
        EXPECT_EQ(input.next(), "dos");
        EXPECT_EQ(input.next(), std::nullopt);
        EXPECT_EQ(input.next(), std::nullopt);
    }
}

// Ctrl+Break on the console ends the input while it waits, as its end would; the process lives on to
// end its session.
TEST(StoppableInput, CtrlBreakEndsTheInput) {
    quintarel::testing::LogCapture log;
    Pipe pipe;
    StoppableInput input(pipe.reader());
    pipe.write("antes\n");
    EXPECT_EQ(input.next(), "antes");
    if (::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0) == FALSE) {
        GTEST_SKIP() << "no console to send Ctrl+Break to";
    }
    EXPECT_EQ(input.next(), std::nullopt);
    EXPECT_TRUE(log.contains("[INFO] Cierre pedido desde la consola: cerrando la sesión y saliendo\n")) << log.text();
}

}  // namespace
}  // namespace quintarel::gui
