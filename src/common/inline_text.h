#pragma once
// Text kept inside its owner up to N bytes and on the heap beyond. Record identifiers and instant
// texts always fit, so making a record allocates nothing for them; a longer text (read back from a
// hand-edited queue, say) is still kept whole.
// Only the light headers: this one is included by every record and instant text. The JSON and
// stream hooks below are templates, so their libraries are needed only where they are used.
#include <fmt/core.h>

#include <concepts>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mirvek {

template <std::size_t N>
class InlineText {
  static_assert(N >= sizeof(char*) && N < 0xFFFF'FFFF);

 public:
  InlineText() noexcept { local_[0] = '\0'; }
  InlineText(std::string_view text) { init(text); }
  InlineText(const char* text) : InlineText(std::string_view(text)) {}
  InlineText(const std::string& text) : InlineText(std::string_view(text)) {}
  InlineText(const InlineText& other) { init(other.view()); }
  InlineText(InlineText&& other) noexcept {
    std::memcpy(local_, other.local_, sizeof local_);
    size_ = other.size_;
    other.size_ = 0;
    other.local_[0] = '\0';
  }
  ~InlineText() { release(); }

  InlineText& operator=(const InlineText& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  InlineText& operator=(InlineText&& other) noexcept {
    if (this != &other) {
      release();
      std::memcpy(local_, other.local_, sizeof local_);
      size_ = other.size_;
      other.size_ = 0;
      other.local_[0] = '\0';
    }
    return *this;
  }
  InlineText& operator=(std::string_view text) {
    assign(text);
    return *this;
  }
  InlineText& operator=(const char* text) { return *this = std::string_view(text); }
  InlineText& operator=(const std::string& text) { return *this = std::string_view(text); }

  void assign(std::string_view text) {
    // Copy first: `text` may point into this object.
    InlineText copy(text);
    *this = std::move(copy);
  }

  // Room for `size` bytes in place, for writers that fill the text directly; `size` must be at
  // most N. The bytes are left as they were.
  char* fill_inline(std::size_t size) noexcept {
    release();
    size_ = static_cast<std::uint32_t>(size);
    local_[size] = '\0';
    return local_;
  }

  const char* data() const noexcept { return spilled() ? heap() : local_; }
  const char* c_str() const noexcept { return data(); }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::string_view view() const noexcept { return {data(), size_}; }
  operator std::string_view() const noexcept { return view(); }
  std::string str() const { return std::string(view()); }

  friend bool operator==(const InlineText& a, const InlineText& b) noexcept { return a.view() == b.view(); }
  template <class T>
  requires(!std::same_as<T, InlineText> && std::convertible_to<const T&, std::string_view>) friend bool
  operator==(const InlineText& a, const T& b) noexcept {
    return a.view() == std::string_view(b);
  }
  friend auto operator<=>(const InlineText& a, const InlineText& b) noexcept { return a.view() <=> b.view(); }
  template <class Char, class Traits>
  friend std::basic_ostream<Char, Traits>& operator<<(std::basic_ostream<Char, Traits>& out,
                                                      const InlineText& t) {
    return out << t.view();
  }
  // Found by the JSON library's lookup for any of its value types.
  template <class BasicJson>
  friend void to_json(BasicJson& j, const InlineText& t) {
    j = t.str();
  }

 private:
  bool spilled() const noexcept { return size_ > N; }
  // A spilled text keeps its heap pointer in the first bytes of the local buffer.
  char* heap() const noexcept {
    char* p;
    std::memcpy(&p, local_, sizeof p);
    return p;
  }
  void init(std::string_view text) {
    if (text.size() >= 0xFFFF'FFFF) throw std::length_error("text too long");
    size_ = static_cast<std::uint32_t>(text.size());
    if (text.size() <= N) {
      if (!text.empty()) std::memcpy(local_, text.data(), text.size());
      local_[text.size()] = '\0';
    } else {
      char* p = new char[text.size() + 1];
      std::memcpy(p, text.data(), text.size());
      p[text.size()] = '\0';
      std::memcpy(local_, &p, sizeof p);
    }
  }
  void release() noexcept {
    if (spilled()) delete[] heap();
    size_ = 0;
    local_[0] = '\0';
  }

  char local_[N + 1];
  std::uint32_t size_ = 0;
};

}  // namespace mirvek

template <std::size_t N>
struct fmt::formatter<mirvek::InlineText<N>> : fmt::formatter<std::string_view> {
  auto format(const mirvek::InlineText<N>& t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(t.view(), ctx);
  }
};
