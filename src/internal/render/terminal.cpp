#include "internal/render/terminal.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "base/quote.h"

namespace zemko::render {

TermSize terminalSize(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return {};
  return {ws.ws_col, ws.ws_row};
}

int visibleWidth(std::string_view line) {
  int w = 0;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      i += 2;
      while (i < line.size() && !(line[i] >= 0x40 && line[i] <= 0x7e)) i++;
      i++;
      continue;
    }
    i += base::decodeRune(line, i).size;
    w++;
  }
  return w;
}

InlineTerminal::InlineTerminal(int in, int out) : in_(in), out_(out) {
  if (in_ >= 0 && ::isatty(in_) && ::tcgetattr(in_, &saved_) == 0) {
    termios raw = saved_;
    raw.c_iflag &= ~(IXON | ICRNL | BRKINT | INPCK | ISTRIP);
    raw.c_lflag &= ~(ECHO | ICANON | ISIG | IEXTEN);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // Output processing stays on, so anything else written meanwhile still ends lines properly.
    raw_ = ::tcsetattr(in_, TCSANOW, &raw) == 0;
  }
  writeAll("\x1b[?25l");
  undo_ = base::ExitAction([in = in_, out = out_, raw = raw_, saved = saved_] {
    // The line the live view was drawing is left as it is; the prompt starts below it.
    [[maybe_unused]] ssize_t n = ::write(out, "\x1b[?25h\n", 7);
    if (raw) ::tcsetattr(in, TCSANOW, &saved);
  });
}

InlineTerminal::~InlineTerminal() { restore(); }

int InlineTerminal::rowsOf(const std::string& line, int cols) const {
  if (cols <= 0) return 1;
  int w = visibleWidth(line);
  return w <= cols ? 1 : (w + cols - 1) / cols;
}

namespace {

// Clears `n` rows from the cursor's row down and returns to it. Rows are cleared one by one:
// erasing the whole screen from its top corner makes tmux keep the old region in its scrollback.
void clearRows(std::string& buf, int n) {
  for (int i = 0; i < n; i++) {
    if (i > 0) buf += "\x1b[B";
    buf += "\x1b[2K";
  }
  if (n > 1) buf += fmt::format("\x1b[{}A", n - 1);
}

}  // namespace

void InlineTerminal::draw(std::string_view view) {
  std::lock_guard lock(mu_);
  if (restored_) return;
  TermSize sz = size();

  std::vector<std::string> next;
  while (!view.empty()) {
    size_t nl = view.find('\n');
    next.emplace_back(view.substr(0, nl));
    if (nl == std::string_view::npos) break;
    view.remove_prefix(nl + 1);
  }
  // Rows above the screen cannot be reached again; keep the top of the tree in view.
  if (sz.rows > 0 && next.size() > static_cast<size_t>(sz.rows)) next.resize(sz.rows);

  // The cursor rests at the start of the region's last line. A terminal that got narrower
  // reflows the old lines over more rows (tmux, VTE, kitty and iTerm2 do, pushing the rows above
  // into the scrollback so the cursor keeps its row), so rows are counted at the current width.
  int oldRows = 0, up = 0;
  for (size_t i = 0; i < lines_.size(); i++) {
    int r = rowsOf(lines_[i], sz.cols);
    oldRows += r;
    if (i + 1 < lines_.size()) up += r;
  }

  std::string buf;
  if (!lines_.empty()) {
    buf += '\r';
    if (up > 0) buf += fmt::format("\x1b[{}A", up);
  }
  if (next.empty()) {
    clearRows(buf, oldRows);
  } else {
    int newRows = 0;
    for (size_t i = 0; i < next.size(); i++) {
      buf += "\x1b[2K";
      buf += next[i];
      newRows += rowsOf(next[i], sz.cols);
      if (i + 1 < next.size()) buf += "\r\n";
    }
    buf += '\r';
    // Rows of the old region left below the new one are cleared without scrolling.
    if (oldRows > newRows) {
      buf += "\x1b[B";
      clearRows(buf, oldRows - newRows);
      buf += "\x1b[A";
    }
  }
  writeAll(buf);
  lines_ = std::move(next);
  drawnCols_ = sz.cols;
}

void InlineTerminal::restore() {
  draw("");
  std::lock_guard lock(mu_);
  if (restored_) return;
  restored_ = true;
  writeAll("\x1b[?25h");
  if (raw_) ::tcsetattr(in_, TCSANOW, &saved_);
  undo_.Release();
}

void InlineTerminal::writeAll(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(out_, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed or broken terminal: nothing more to draw on
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

KeyReader::KeyReader(int in, std::function<void(std::string_view)> onKeys) {
  if (::pipe(wake_) != 0) return;
  reader_ = std::jthread([this, in, onKeys = std::move(onKeys)] {
    char buf[64];
    for (;;) {
      pollfd fds[2] = {{in, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      onKeys(std::string_view(buf, static_cast<size_t>(n)));
    }
  });
}

KeyReader::~KeyReader() {
  if (wake_[1] >= 0) {
    char b = 0;
    ssize_t ignored = ::write(wake_[1], &b, 1);
    (void)ignored;
  }
  if (reader_.joinable()) reader_.join();
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace zemko::render
