#include "platform/output.h"

#include <cstdio>
#include <string>
#include <system_error>

#include "platform/files.h"

#ifdef _WIN32
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "platform/text.h"
#endif

namespace tarnwick::platform {

namespace fs = std::filesystem;

void rotate_log_files(const fs::path& file, int kept) {
  auto numbered = [&](int n) {
    fs::path name = file;
    name += "." + std::to_string(n);
    return name;
  };
  std::error_code ec;
  fs::remove(numbered(kept), ec);
  for (int n = kept - 1; n >= 1; --n) {
    if (fs::exists(numbered(n), ec)) fs::rename(numbered(n), numbered(n + 1), ec);
  }
  if (kept >= 1 && fs::exists(file, ec)) fs::rename(file, numbered(1), ec);
  if (kept < 1) fs::remove(file, ec);
}

#ifdef _WIN32

namespace {

// Bytes a pump holds while its destination is slow; further output is dropped and counted.
constexpr std::size_t PUMP_QUEUE_LIMIT = 4u << 20;

// A pipe under one or both standard streams, drained by a reader thread into a queue that a
// writer thread hands to `sink`.
class Pump {
 public:
  explicit Pump(std::function<void(std::string_view)> sink) : sink_(std::move(sink)) {}

  // Puts the pipe under each of the streams (stdout, stderr).
  void attach(const std::vector<std::FILE*>& streams) {
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &attributes, 64 * 1024)) {
      throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "cannot create a pipe");
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(write_end), _O_BINARY | _O_WRONLY);
    std::fflush(stdout);
    std::fflush(stderr);
    for (std::FILE* stream : streams) {
      // A process started without standard handles (a service) has streams to which the C
      // runtime gave no descriptor (-2); such a stream gets one of its own.
      int target = _fileno(stream);
      if (target < 0) {
        target = _dup(fd);
#ifdef _UCRT
        _wfreopen(L"NUL", L"wb", stream);
        _dup2(fd, _fileno(stream));
        _close(target);
        target = _fileno(stream);
#else
        stream->_file = target;  // msvcrt.dll's FILE is the public struct _iobuf
#endif
      } else {
        _dup2(fd, target);
      }
      _setmode(target, _O_BINARY);
      SetStdHandle(stream == stdout ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE,
                   reinterpret_cast<HANDLE>(_get_osfhandle(target)));
      std::clearerr(stream);
      fds_.push_back(target);
    }
    _close(fd);
    std::thread([this, read_end] { read_loop(read_end); }).detach();
    std::thread([this] { write_loop(); }).detach();
  }

  // Closes the descriptors (the reader then meets the pipe's end) and waits for the writer.
  void finish() {
    for (int fd : fds_) _close(fd);
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait_for(lock, std::chrono::seconds(2), [this] { return written_all_; });
  }

 private:
  void read_loop(HANDLE read_end) {
    std::string buffer(16 * 1024, '\0');
    for (;;) {
      DWORD n = 0;
      const bool ok = ReadFile(read_end, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr);
      std::lock_guard<std::mutex> lock(mutex_);
      if (!ok || n == 0) {
        ended_ = true;
        ready_.notify_all();
        break;
      }
      if (queue_.size() + n > PUMP_QUEUE_LIMIT) {
        ++dropped_;
      } else {
        queue_.append(buffer.data(), n);
      }
      ready_.notify_all();
    }
    CloseHandle(read_end);
  }

  void write_loop() {
    for (;;) {
      std::string chunk;
      std::size_t dropped = 0;
      bool ended = false;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty() || ended_; });
        chunk.swap(queue_);
        dropped = dropped_;
        dropped_ = 0;
        ended = ended_;
      }
      if (dropped > 0) sink_("[" + std::to_string(dropped) + " output blocks dropped]\n");
      if (!chunk.empty()) sink_(chunk);
      if (ended) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queue_.empty()) {
          written_all_ = true;
          done_.notify_all();
          return;
        }
      }
    }
  }

  std::function<void(std::string_view)> sink_;
  std::vector<int> fds_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable done_;
  std::string queue_;
  std::size_t dropped_ = 0;
  bool ended_ = false;
  bool written_all_ = false;
};

std::vector<std::unique_ptr<Pump>>& pumps() {
  static std::vector<std::unique_ptr<Pump>> all;
  return all;
}

// The service log: LF becomes CR LF, and the file is rotated before it would pass the limit.
class LogSink {
 public:
  explicit LogSink(fs::path file) : file_(std::move(file)) {
    std::error_code ec;
    size_ = fs::exists(file_, ec) ? fs::file_size(file_, ec) : 0;
  }

  void operator()(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size() + bytes.size() / 32);
    for (char c : bytes) {
      if (c == '\n' && last_ != '\r') text += '\r';
      text += c;
      last_ = c;
    }
    try {
      if (size_ > 0 && size_ + text.size() > LOG_ROTATE_BYTES) {
        rotate_log_files(file_, LOG_KEPT);
        size_ = 0;
      }
      write_private_file(file_, text, WriteMode::append);
      size_ += text.size();
    } catch (const std::exception&) {
      // A full or unwritable disk loses log lines, never the service.
    }
  }

 private:
  fs::path file_;
  std::uint64_t size_ = 0;
  char last_ = '\0';
};

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

}  // namespace

void send_output_to_log(const fs::path& file) {
  if (file.has_parent_path()) create_private_directories(file.parent_path());
  auto sink = std::make_shared<LogSink>(file);
  auto pump = std::make_unique<Pump>([sink](std::string_view bytes) { (*sink)(bytes); });
  pump->attach({stdout, stderr});
  pumps().push_back(std::move(pump));
}

void decouple_console_output() {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (is_console(input) && GetConsoleMode(input, &mode)) {
    // With QuickEdit a click in the window starts a selection that halts all console output.
    SetConsoleMode(input, (mode & ~static_cast<DWORD>(ENABLE_QUICK_EDIT_MODE)) | ENABLE_EXTENDED_FLAGS);
  }
  for (std::FILE* stream : {stdout, stderr}) {
    HANDLE console = GetStdHandle(stream == stdout ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    if (!is_console(console)) continue;
    // The console keeps its handle; the writer hands it whole UTF-8 lines as UTF-16.
    auto pending = std::make_shared<std::string>();
    auto pump = std::make_unique<Pump>([console, pending](std::string_view bytes) {
      pending->append(bytes);
      const auto end = pending->rfind('\n');
      if (end == std::string::npos) return;
      const std::wstring text = wide_from_utf8(std::string_view(*pending).substr(0, end + 1));
      pending->erase(0, end + 1);
      DWORD written = 0;
      WriteConsoleW(console, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    });
    pump->attach({stream});
    pumps().push_back(std::move(pump));
  }
}

void flush_output() {
  std::fflush(stdout);
  std::fflush(stderr);
  for (auto& pump : pumps()) pump->finish();
}

#else

void send_output_to_log(const fs::path&) {}

void decouple_console_output() {}

void flush_output() {
  std::fflush(stdout);
  std::fflush(stderr);
}

#endif

}  // namespace tarnwick::platform
