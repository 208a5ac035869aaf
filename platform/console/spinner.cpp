#include "platform/console/spinner.h"

#include <ostream>

namespace console {
namespace {

constexpr const char* kFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr size_t kFrameCount = sizeof kFrames / sizeof kFrames[0];

}  // namespace

std::shared_ptr<Spinner> Spinner::Start(const std::string& text, SpinnerOptions options,
                                        const Io& io) {
  return std::shared_ptr<Spinner>(new Spinner(text, options, io));
}

Spinner::Spinner(const std::string& text, SpinnerOptions options, const Io& io)
    : options_(options), io_(io), started_(std::chrono::steady_clock::now()), text_(text) {
  if (io_.out_terminal && io_.out != nullptr) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      DrawLocked();
    }
    animator_ = std::thread([this] { Animate(); });
  }
}

Spinner::~Spinner() {
  Stop();
  if (animator_.joinable()) animator_.join();
}

std::string Spinner::ElapsedLocked() const {
  if (!options_.show_elapsed) return "";
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_);
  return " (" + std::to_string(secs.count()) + "s)";
}

void Spinner::DrawLocked() {
  if (!running_ || !io_.out_terminal || io_.out == nullptr) return;
  std::string line = std::string(kFrames[frame_ % kFrameCount]) + " " + text_ + ElapsedLocked();
  // Keep the running line on one screen line, so that it can be drawn over: a message's line
  // breaks, tabs and other control characters are drawn as blanks.
  for (auto& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  size_t width = static_cast<size_t>(Width(io_));
  if (width > 1 && DisplayWidth(line) > width - 1) {
    size_t n = 0, i = 0;
    for (; i < line.size(); ++i) {
      if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80 && n++ == width - 1) break;
    }
    line.resize(i);
  }
  *io_.out << "\r\x1b[2K\x1b[36m" << line << "\x1b[0m" << std::flush;
  drawn_ = true;
}

void Spinner::Animate() {
  std::unique_lock<std::mutex> lock(mu_);
  while (running_) {
    wake_.wait_for(lock, options_.interval);
    if (!running_) break;
    ++frame_;
    DrawLocked();
  }
}

void Spinner::FinishLocked(const char* mark, const char* colour, const std::string& text) {
  if (io_.out == nullptr) return;
  std::string line = std::string(mark) + " " + text + ElapsedLocked();
  if (io_.out_terminal) {
    *io_.out << "\r\x1b[2K" << colour << line << "\x1b[0m\n" << std::flush;
  } else {
    *io_.out << line << "\n" << std::flush;
  }
  drawn_ = false;
  running_ = false;
  wake_.notify_all();
}

void Spinner::SetText(const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  text_ = text;
  DrawLocked();
}

void Spinner::Fail(const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  FinishLocked("✖", "\x1b[31m", text);
}

void Spinner::Success(const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  FinishLocked("✔", "\x1b[32m", text);
}

void Spinner::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  if (running_ && drawn_ && io_.out_terminal && io_.out != nullptr) {
    *io_.out << "\r\x1b[2K" << std::flush;
  }
  drawn_ = false;
  running_ = false;
  wake_.notify_all();
}

bool Spinner::Running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}

std::string Spinner::Text() const {
  std::lock_guard<std::mutex> lock(mu_);
  return text_;
}

}  // namespace console
