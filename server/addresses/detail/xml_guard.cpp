#include "server/addresses/detail/xml_guard.hpp"

#include <algorithm>
#include <cstring>

namespace roavik::detail {

namespace {

const char* find(const char* from, const char* to, char c) {
  return static_cast<const char*>(std::memchr(from, c, static_cast<std::size_t>(to - from)));
}

// The number of '\n' in [p, p + n), eight bytes at a time: this runs over every byte.
std::uint64_t countLines(const char* p, std::size_t n) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, low7 = 0x7f7f7f7f7f7f7f7fULL;
  std::uint64_t count = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    const std::uint64_t x = w ^ (ones * '\n');
    // A byte's high bit is set exactly when the byte of x is zero.
    const std::uint64_t zero = ~(((x & low7) + low7) | x | low7);
    // One bit a byte, summed into the top byte by the multiplication (no popcnt on x86-64 v1).
    count += ((zero >> 7) * ones) >> 56;
  }
  for (; i < n; ++i) count += p[i] == '\n';
  return count;
}

}  // namespace

std::uint64_t xmlGuard::tokenLine(const char* data, std::size_t) const {
  if (tokenStart_ < offset_) return tokenLine_;
  const auto upTo = static_cast<std::ptrdiff_t>(tokenStart_ - offset_);
  return lineAtChunk_ + countLines(data, static_cast<std::size_t>(upTo));
}

void xmlGuard::fail(std::size_t i, const char* what) {
  error_ = "OSM XML line " + std::to_string(tokenLine(chunk_, i)) + ": " + what;
}

std::size_t xmlGuard::scan(const char* data, std::size_t len) {
  if (error_) return 0;
  chunk_ = data;
  // The index in this chunk of the first byte past the open token's limit.
  auto limitAt = [&] {
    const std::uint64_t last = tokenStart_ + maxTokenBytes;
    return static_cast<std::size_t>(std::min<std::uint64_t>(last - offset_, len));
  };
  std::size_t limit = limitAt();
  auto startToken = [&](std::size_t at) {
    tokenStart_ = offset_ + at;
    limit = limitAt();
  };
  // The markup ending at byte i is done; what follows is a new token.
  auto endMarkup = [&](std::size_t i) {
    state_ = inSubset_ ? state::subset : state::text;
    startToken(i + 1);
  };
  constexpr const char* tooLong = "token longer than 1048576 bytes";

  std::size_t i = 0;
  while (i < len) {
    const char c = data[i];
    // The byte at the limit may still open the next token.
    const bool opens =
        (state_ == state::text && c == '<') || (state_ == state::subset && (c == '<' || c == ']'));
    if (i >= limit && !opens) {
      fail(i, tooLong);
      return i;
    }
    const char* end = data + limit;
    switch (state_) {
      case state::text: {
        const char* lt = find(data + i, data + std::min(limit + 1, len), '<');
        if (lt == nullptr) {
          i = limit;
          continue;
        }
        i = static_cast<std::size_t>(lt - data);
        startToken(i);
        state_ = state::open;
        break;
      }
      case state::open:
        if (c == '/') {
          state_ = state::endTag;
        } else if (c == '?') {
          state_ = state::pi;
          prev_ = 0;
        } else if (c == '!') {
          state_ = state::bang;
        } else {
          state_ = state::startTag;
          tagEmpty_ = false;
          continue;  // the name's first byte belongs to the tag
        }
        break;
      case state::startTag: {
        // Names, white space and '=' pass in a tight loop; only quotes and '>' matter.
        const char* p = data + i;
        while (p < end && *p != '"' && *p != '\'' && *p != '>') ++p;
        if (p == end) {
          tagEmpty_ = data[limit - 1] == '/';
          i = limit;
          continue;
        }
        const bool empty = p > data + i ? p[-1] == '/' : tagEmpty_;
        i = static_cast<std::size_t>(p - data);
        if (*p != '>') {
          quote_ = *p;
          state_ = state::attrValue;
        } else {
          if (!empty && ++depth_ > maxDepth) {
            fail(i, "elements nested deeper than 64");
            return i;
          }
          endMarkup(i);
        }
        break;
      }
      case state::attrValue: {
        const char* q = find(data + i, end, quote_);
        if (q == nullptr) {
          i = limit;
          continue;
        }
        i = static_cast<std::size_t>(q - data);
        state_ = state::startTag;
        tagEmpty_ = false;
        break;
      }
      case state::endTag: {
        const char* gt = find(data + i, end, '>');
        if (gt == nullptr) {
          i = limit;
          continue;
        }
        i = static_cast<std::size_t>(gt - data);
        if (depth_ > 0) --depth_;
        endMarkup(i);
        break;
      }
      case state::bang:
        if (c == '-') {
          state_ = state::bangDash;
        } else if (c == '[') {
          state_ = state::cdata;
          dashes_ = 0;
        } else {
          state_ = state::decl;
          continue;
        }
        break;
      case state::bangDash:
        if (c == '-') {
          state_ = state::comment;
          dashes_ = 0;
        } else {
          state_ = state::decl;
          continue;
        }
        break;
      case state::comment:
      case state::cdata: {
        // Ends at "-->" or "]]>".
        const char mark = state_ == state::comment ? '-' : ']';
        if (c == '>' && dashes_ >= 2) {
          endMarkup(i);
        } else {
          dashes_ = c == mark ? dashes_ + 1 : 0;
        }
        break;
      }
      case state::pi:
        if (c == '>' && prev_ == '?') {
          endMarkup(i);
        } else {
          prev_ = c;
        }
        break;
      case state::decl:
        if (c == '"' || c == '\'') {
          quote_ = c;
          state_ = state::declQuote;
        } else if (c == '>') {
          endMarkup(i);
        } else if (c == '[' && !inSubset_) {
          inSubset_ = true;
          state_ = state::subset;
          startToken(i + 1);
        }
        break;
      case state::declQuote: {
        const char* q = find(data + i, end, quote_);
        if (q == nullptr) {
          i = limit;
          continue;
        }
        i = static_cast<std::size_t>(q - data);
        state_ = state::decl;
        break;
      }
      case state::subset:
        if (c == '<') {
          startToken(i);
          state_ = state::open;
        } else if (c == ']') {
          // The rest of the document type declaration.
          inSubset_ = false;
          startToken(i);
          state_ = state::decl;
        }
        break;
    }
    ++i;
  }
  if (tokenStart_ >= offset_) tokenLine_ = tokenLine(data, len);
  lineAtChunk_ += countLines(data, len);
  offset_ += len;
  return len;
}

}  // namespace roavik::detail
