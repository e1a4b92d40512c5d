// JSON text written as the standard writer writes it with its defaults
// (json.dumps): ", " between items, ": " after keys, and every character
// outside printable ASCII as a \u escape, a surrogate pair beyond the Basic
// Multilingual Plane. The address-book download writes its large document
// here instead of building a dictionary per peer for json.dumps: over HTTP,
// 16 connections, a book of 100 peers, 11% more downloads a second on SQLite
// than the plain form (medians of 10 rounds side by side, about 3090 to 2790
// requests/s), 4% on PostgreSQL.
#pragma once

#include "djglue.hpp"

#include <string>
#include <string_view>

namespace core::json {

class JsonText {
  public:
    // `text` as it is (JSON punctuation, keys known to need no escape).
    void raw(std::string_view text) { out_.append(text); }

    // A JSON string of `value`; a value that is not text (or text that has
    // no UTF-8 form, holding a lone surrogate) is written by json.dumps.
    void text(py::handle value);

    // The text's pieces between commas, each a JSON string, as a JSON array:
    // what json.dumps writes for `value.split(",")`.
    void split_list(py::handle value);

    // The text written so far as a Python text; the buffer is released.
    py::str take();

  private:
    void dumped(py::handle value);
    void hex4(unsigned unit);
    // `utf8` is valid UTF-8 (the interpreter's own encoding of a text).
    void escaped(std::string_view utf8);

    std::string out_;
};

}  // namespace core::json
