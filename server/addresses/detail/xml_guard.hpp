// A light scan of OSM XML that runs ahead of expat and bounds what expat can be made to do.
// expat re-reads an unfinished token from its start every time it is fed more bytes, so one
// long token costs time quadratic in its length before any handler sees it, and every open
// element costs it memory. The guard refuses a token longer than maxTokenBytes and elements
// nested deeper than maxDepth, reading each byte once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace roavik::detail {

class xmlGuard {
 public:
  /**
   * The longest token: a piece of markup from its '<' to its '>' (a start or end tag with all
   * its attributes, a comment, a processing instruction, a CDATA section, a declaration) or a
   * run of text between two pieces of markup.
   */
  static constexpr std::size_t maxTokenBytes = std::size_t{1} << 20;
  /** The deepest nesting of elements; the root element is at depth 1. */
  static constexpr int maxDepth = 64;

  /**
   * Scans the next len bytes of the document. Returns len, or the number of bytes before the
   * first one that crosses a limit; then error() tells which. Feeding expat those bytes first
   * lets an earlier syntax error win. Once a limit is crossed, scan returns 0.
   */
  std::size_t scan(const char* data, std::size_t len);

  /**
   * The limit crossed, as "OSM XML line N: token longer than 1048576 bytes" or
   * "OSM XML line N: elements nested deeper than 64", N the line where the token or the
   * element's start tag begins; none while within the limits.
   */
  std::optional<std::string> error() const { return error_; }

 private:
  enum class state : std::uint8_t {
    text,       // between markup, or after the prolog's markup
    open,       // after '<'
    bang,       // after "<!"
    bangDash,   // after "<!-"
    startTag,   // in a start tag, outside quotes
    attrValue,  // in a quoted attribute value (quote_ holds the quote)
    endTag,     // in an end tag
    comment,    // after "<!--"
    pi,         // after "<?"
    cdata,      // after "<!["
    decl,       // in a declaration (DOCTYPE, or one in the internal subset), outside quotes
    declQuote,  // in a quoted literal of a declaration
    subset,     // in a document type's internal subset, between its declarations
  };

  // Ends the current token after byte i of the chunk: the next one starts at the byte after.
  void boundary(std::size_t i);
  void fail(std::size_t i, const char* what);
  // The line where the open token starts, counting lines of data up to it.
  std::uint64_t tokenLine(const char* data, std::size_t i) const;

  state state_ = state::text;
  bool inSubset_ = false;  // markup inside the internal subset returns there
  char quote_ = 0;
  char prev_ = 0;   // the byte before, inside markup that ends in two-byte forms
  int dashes_ = 0;  // trailing '-' (comments) or ']' (CDATA) seen
  int depth_ = 0;
  bool tagEmpty_ = false;          // the start tag so far ends in '/'
  std::uint64_t offset_ = 0;       // of the chunk's first byte in the document
  std::uint64_t tokenStart_ = 0;   // offset of the open token's first byte
  std::uint64_t lineAtChunk_ = 1;  // line of the chunk's first byte
  std::uint64_t tokenLine_ = 1;    // line of the open token's first byte, if before this chunk
  const char* chunk_ = nullptr;
  std::optional<std::string> error_;
};

}  // namespace roavik::detail
