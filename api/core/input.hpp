// What a request brings, and the refusals of what cannot be stored or acted
// on: the JSON body readers of the client's endpoints and the width checks
// of what they store, the texts every database takes, numbers beyond any
// integer column, the limits of a search, names without control
// characters; the request's address and whether it came to a client
// endpoint.
#pragma once

#include "djglue.hpp"

#include <cstddef>
#include <string>

namespace core::input {

// --- refusals of a client's body -------------------------------------------
//
// Input that an endpoint cannot act on (a body that is not a JSON object, a
// missing key, a value of the wrong type, a text wider than its column) is
// refused with Django's `BadRequest`, which the project's 400 handler answers
// {"error": text}; the exception leaves the request's transaction, so
// whatever the request wrote is rolled back. SQLite would keep a text
// longer than its column and PostgreSQL would fail on it, so both refuse it
// alike here.

// Refuses the request: HTTP 400 {"error": text}.
[[noreturn]] void refuse(const std::string &text);

// `name` as the refusals name a field of the request: 字段“name”.
std::string quoted(const std::string &name);

// `json.loads(text)` as a JSON object; `not_text` is the refusal when the
// reader finds a text encoding it cannot decode.
py::dict json_object(py::handle text, const char *not_text);

// The body as a JSON object, read from its bytes: the reader tells UTF-8,
// UTF-16 and UTF-32 apart by the first bytes.
py::dict object_body(py::handle request);

// The body as a JSON object, decoded as UTF-8 first (the endpoints that
// have always read their body so).
py::dict utf8_object_body(py::handle request);

// `data[key]` as text: `fallback` when the key is absent, refused when the
// value is not text the database can store. `name` is the key's place in
// the request, for the refusal (the key itself by default).
py::str text_member(const py::dict &data, const char *key, const char *fallback, const std::string &name);
py::str text_member(const py::dict &data, const char *key, const char *fallback = "");

// The same for a key that must be there.
py::str required_text(const py::dict &data, const char *key, const std::string &name);
py::str required_text(const py::dict &data, const char *key);

// Whether `value` is a JSON array of texts the database can store.
bool is_text_array(py::handle value);

// `value` as a JSON array of texts, or refused.
py::list text_array(py::handle value, const std::string &name);

// A text holding a JSON object (the address book's nested documents).
py::dict nested_object(py::handle text, const std::string &name);

// The most characters that column `field` of `model` holds.
std::size_t column_width(py::handle model, const char *field);

// The same for the record `model` of api.models.
std::size_t width(const char *model, const char *field);

// Refuses `value` when it is longer than `limit` characters (or than the
// column `field` of record `model` holds).
void check_width(py::handle value, std::size_t limit, const std::string &name);
void check_width(py::handle value, const char *model, const char *field, const std::string &name);

// --- what every database takes ------------------------------------------------

// Text that the database can store: JSON's \u escapes and form fields can
// spell lone surrogates, which no UTF-8 column takes, and the NUL character,
// which PostgreSQL refuses in any text (even one it only compares). The
// text's UTF-8 form is the one the interpreter keeps with it; a lone
// surrogate has none, and NUL is the only character whose form holds a zero
// byte.
bool is_storable_text(py::handle value);

// Whether `value`, read as the integer field `field` reads it (a relation as
// its target), is a whole number beyond 64 bits: no column holds one, and
// SQLite refuses to bind one. Values the field does not read as a whole
// number are left to the field's own checks.
bool beyond_integer_column(py::handle field, py::handle value);

// Searches hold at most kSearchWords words (blanks split them) of at most
// kSearchWordLength characters: each word is one more condition on every
// searched column, and a thousand of them overflow the database's expression
// tree. search_refusal gives the message that answers a longer search, or
// None for one within the limits.
constexpr std::size_t kSearchWords = 10;
constexpr std::size_t kSearchWordLength = 100;
py::object search_refusal(py::handle text);

// A name is shown on pages, in listings and in the log: control characters
// (C0, DEL, C1) in it could forge lines there. The validator that refuses
// them, with `message`, for a name field's validators (forms run them).
py::object control_characters_refused(py::object message);

// What every record's admin reads from a request, checked before the
// framework reads it: a record id or a filter value beyond any integer column
// names no record (the admin's "doesn't exist" page, or a refused filter,
// alike on every database), and a search beyond the limits of search_refusal
// lists nothing and says why. `cls` is the admin class itself, for super();
// `search(self, request, queryset, search_term)`, when given, runs a search
// within the limits in place of the framework's.
void guard_admin_reads(py::object cls, py::object search = py::none());

// --- the request ------------------------------------------------------------------

// The request's address, the one the lockout, the sign-in log and the log's
// refusals name: the connection's, or the client's that a trusted proxy
// forwards (server.middleware.ForwardedForMiddleware). None when there is none.
py::object client_address(py::handle request);

// Whether the request was routed to an endpoint of the remote-desktop client
// (to `endpoint` of them, when one is named): server/urls.py names each such
// route "client_" and the view's name. The one test of "is this a client
// request" for the modules; a request not yet routed is none.
bool is_client_endpoint(py::handle request, const char *endpoint = "");

}  // namespace core::input
