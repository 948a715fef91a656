#pragma once

#include <objbase.h>
#include <unknwn.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace quintarel::gui::windows {

// One reference to a COM object, released when it goes.
template <typename T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(const ComPtr& other) : ptr_(other.ptr_) {
        if (ptr_ != nullptr) {
            ptr_->AddRef();
        }
    }
    ComPtr(ComPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    ComPtr& operator=(ComPtr other) noexcept {
        std::swap(ptr_, other.ptr_);
        return *this;
    }
    ~ComPtr() { reset(); }

    // Takes over a reference that the caller already holds (a new object's first one).
    static ComPtr adopt(T* ptr) {
        ComPtr result;
        result.ptr_ = ptr;
        return result;
    }

    // Adds a reference to a borrowed pointer (an event's sender or arguments).
    static ComPtr borrow(T* ptr) {
        if (ptr != nullptr) {
            ptr->AddRef();
        }
        return adopt(ptr);
    }

    T* get() const { return ptr_; }
    T* operator->() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }

    // For an out parameter that hands over a reference.
    T** put() {
        reset();
        return &ptr_;
    }

    void reset() {
        if (ptr_ != nullptr) {
            std::exchange(ptr_, nullptr)->Release();
        }
    }

    // The same object through another of its interfaces, when it has it.
    template <typename U>
    ComPtr<U> query() const {
        ComPtr<U> result;
        if (ptr_ != nullptr) {
            ptr_->QueryInterface(U::kIid, reinterpret_cast<void**>(result.put()));
        }
        return result;
    }

private:
    T* ptr_ = nullptr;
};

// A string that a COM method handed out, copied and freed.
inline std::wstring takeString(LPWSTR text) {
    if (text == nullptr) {
        return {};
    }
    std::wstring copy(text);
    ::CoTaskMemFree(text);
    return copy;
}

// Destroyed by its own Release (see webview2_api.h on destructors).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// An event or completion handler whose Invoke runs a function: `Interface` declares
// Invoke(Args...) and its own kIid.
template <typename Interface, typename... Args>
class Handler final : public Interface {
public:
    using Function = std::function<HRESULT(Args...)>;

    static ComPtr<Interface> make(Function function) {
        auto handler = std::make_unique<Handler>(std::move(function));
        return ComPtr<Interface>::adopt(handler.release());
    }

    explicit Handler(Function function) : function_(std::move(function)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, Interface::kIid)) {
            *object = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --references_;
        if (left == 0) {
            std::unique_ptr<Handler> last(this);
        }
        return left;
    }
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return function_(args...); }

private:
    Function function_;
    std::atomic<ULONG> references_{1};
};

#pragma GCC diagnostic pop

}  // namespace quintarel::gui::windows
