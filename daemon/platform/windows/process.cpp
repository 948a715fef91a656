#include "daemon/platform/windows/process.h"

#include "common/platform/windows/wide_text.h"
#include "daemon/platform/windows/unique_handle.h"

#include <windows.h>

#include <fmt/format.h>

#include <memory>
#include <type_traits>

namespace quintarel::daemon::windows_backend {
namespace {

UniqueHandle owned(HANDLE handle) {
    return UniqueHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

std::string lastError(std::string_view step) {
    return fmt::format("{}: {}", step, windows::errorText(::GetLastError()));
}

void appendQuoted(std::wstring& line, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    // Backslashes are literal except in a run that ends at a quote, where each pair is one.
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

}  // namespace

std::wstring commandLine(const std::vector<std::wstring>& args) {
    std::wstring line;
    for (const auto& arg : args) {
        if (!line.empty()) {
            line += L' ';
        }
        appendQuoted(line, arg);
    }
    return line;
}

Result<CommandResult> runProgram(const std::filesystem::path& program, const std::vector<std::string>& args) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!::CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) {
        return fail(lastError("CreatePipe"));
    }
    UniqueHandle reader = owned(readEnd);
    UniqueHandle writer = owned(writeEnd);
    ::SetHandleInformation(reader.get(), HANDLE_FLAG_INHERIT, 0);
    UniqueHandle input = owned(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                             OPEN_EXISTING, 0, nullptr));
    if (!input) {
        return fail(lastError("open NUL"));
    }

    // Only the two handles meant for the child cross over, whatever else this process holds.
    HANDLE inherited[] = {input.get(), writer.get()};
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    auto storage = std::make_unique<std::byte[]>(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.get());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
        return fail(lastError("InitializeProcThreadAttributeList"));
    }
    std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>, decltype(&::DeleteProcThreadAttributeList)>
        attributeList(attributes, &::DeleteProcThreadAttributeList);
    if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                     nullptr, nullptr)) {
        return fail(lastError("UpdateProcThreadAttribute"));
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = writer.get();
    startup.StartupInfo.hStdError = writer.get();
    startup.lpAttributeList = attributes;

    std::vector<std::wstring> wideArgs{program.wstring()};
    for (const auto& arg : args) {
        wideArgs.push_back(windows::widen(arg));
    }
    std::wstring line = commandLine(wideArgs);
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                          CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr,
                          nullptr, &startup.StartupInfo, &process)) {
        return fail(lastError(fmt::format("start {}", program.string())));
    }
    UniqueHandle processHandle = owned(process.hProcess);
    UniqueHandle threadHandle = owned(process.hThread);
    // The child holds its own copy; ours must go for the pipe to end when the child does.
    writer.reset();
    input.reset();

    CommandResult result;
    char buffer[4096];
    DWORD read = 0;
    while (::ReadFile(reader.get(), buffer, sizeof buffer, &read, nullptr) && read > 0) {
        result.output.append(buffer, read);
    }
    ::WaitForSingleObject(processHandle.get(), INFINITE);
    DWORD exitCode = 0;
    ::GetExitCodeProcess(processHandle.get(), &exitCode);
    result.exitCode = exitCode;
    return result;
}

}  // namespace quintarel::daemon::windows_backend
