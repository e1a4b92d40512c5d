// api.restapi: the administrators' API under /api/v1/, for scripts. API keys
// (the record CorvelApiKey on django-rest-framework-api-key, made and revoked
// in the admin site), the key's authentication, scope and rate, and the
// views (django-rest-framework) over devices, accounts, tokens, address
// books, the sign-in log and the overview, with the serializers that
// describe them to drf-spectacular's OpenAPI schema.
//
// Replies are JSON with English keys; times are ISO 8601 with the offset of
// TIME_ZONE, in which the server keeps its naive local times. Refusals are
// {"error": text}. Every list pages by the record id (keyset: a page is one
// indexed query), `?limit=` (at most 1000) and the opaque `?cursor=` of the
// reply's "next".
//
// The parts, one file each, and what each gives the others.
#pragma once

#include "djglue.hpp"

#include <initializer_list>
#include <stdexcept>
#include <utility>

namespace restapi {

// --- keys.cpp: the key record, what a key needs to work, its admin -------------

// Days a key lives when none is given.
constexpr int kDefaultKeyDays = 90;

void define_key_record(py::module_ &m);
// Called by api.admin (register_admin), once the records are registered.
void define_key_admin(py::module_ &m);

enum class KeyState { usable, revoked, expired, creator_gone, creator_inactive, creator_not_admin };

// Each state with the sign-in log's result of its refusal, the refusal's
// text, and the key list's word for it.
struct KeyStateText {
    KeyState state;
    const char *result;
    const char *refusal;
    const char *shown;
};

// Whether `key` works now, or why not; and the texts of a state.
KeyState key_state(py::handle key);
const KeyStateText &state_text(KeyState state);

// --- access.cpp: the key's authentication, the access rule, the rate ---------

// ApiKeyAuthentication, ApiAccess, ApiRateThrottle, Conflict and the key's
// place in the schema.
void define_access(py::module_ &m);

// --- rate_cache.cpp: the rate's count shared by the workers -------------------

void define_rate_cache(py::module_ &m);

// --- errors.cpp: refusals ------------------------------------------------------

// 409: a name already taken, or a change the server refuses to make; the
// module translates it into its Conflict (an APIException of status 409).
class Conflict : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void refuse(py::handle text);
[[noreturn]] void refuse_field(const char *field, const char *text);
[[noreturn]] void not_found();
[[noreturn]] void conflict(py::handle text);

// The framework's EXCEPTION_HANDLER for every view here: its reply, as
// {"error": text}.
py::object exception_handler(py::object exc, py::object context);

// --- parameters.cpp: times and query parameters -------------------------------

// Stored (naive, local) times as ISO 8601 with TIME_ZONE's offset. The
// offset is looked up once per hour of the times written (zones change
// their offsets on the hour), not per time: for a page of a thousand, the
// zone's lookup would be a fifth of the page's cost.
class IsoTimes {
  public:
    py::object operator()(py::handle value);

  private:
    py::object zone_ = djglue::global("django.utils.timezone", "get_default_timezone")();
    py::dict offsets_;
};

// Query parameter `name` as a stored time, a yes/no, or text the database
// can compare; None when absent, 400 when not one.
py::object time_parameter(py::handle params, const char *name);
py::object bool_parameter(py::handle params, const char *name);
py::object text_parameter(py::handle params, const char *name);

// `query` narrowed, for each (parameter, field) whose parameter is given,
// to the rows whose field equals it.
py::object with_exact_values(py::object query, py::handle params,
                             std::initializer_list<std::pair<const char *, const char *>> filters);

// --- pages.cpp: pages by id and the path's records ---------------------------

// IdPagination, the framework's CursorPagination by id, `limit` and `cursor`.
void define_pagination(py::module_ &m);

// The generic detail views' get_object: the record of the view's queryset
// whose id is the path's `pk`, or 404 with the API's own text (an id beyond
// any integer column too).
py::object record_of_path(py::object view);
// The account of the path's name, or 404.
py::object account_named(py::handle name);

// --- history.cpp: the change history -----------------------------------------

bool is_key_request(py::handle request);
// Records a write of the API in the admin's change history (LogEntry).
void record_change(py::handle request, py::handle obj, py::object flag, py::str change);

// --- serializers.cpp: the replies' and requests' fields ------------------------

void define_serializers(py::module_ &m);
// `record` (a dict of a values() query, or a record) as the record
// serializer `serializer` renders it.
py::dict render_record(py::handle serializer, py::handle record);
// The columns of `model` that the record serializer `serializer` reads (its
// fields' sources that are fields of the model), for a values() query.
py::list record_columns(py::handle serializer, py::handle model);

// --- devices.cpp, accounts.cpp, tokens.cpp, books.cpp, sign_ins.cpp: the
// handlers of the views' methods -------------------------------------------------

// For the list views: get_queryset(view) and, where a page gets what its
// rows do not hold, paginate_queryset(view, queryset).
py::object devices_queryset(py::object view);
py::object devices_page(py::object view, py::object devices);
// For the detail views: get_queryset(view) and perform_destroy(view, record).
py::object device_records(py::object view);
void device_destroy(py::object view, py::object device);

py::object accounts_queryset(py::object view);
py::object accounts_page(py::object view, py::object accounts);
void account_create(py::object view, py::object serializer);
py::object account_of_path(py::object view);
// AccountDetail.perform_update: active and admin as the body sets them
// (409 when no active administrator would be left), in the change history.
void account_update(py::object view, py::object serializer);
py::object account_reset_password(py::object view, py::object request, py::kwargs path);
py::object account_sign_out(py::object view, py::object request, py::kwargs path);
py::object account_remove_second_factor(py::object view, py::object request, py::kwargs path);

py::object tokens_queryset(py::object view);
py::object token_records(py::object view);
void token_destroy(py::object view, py::object token);

py::object book_get(py::object view, py::object request, py::kwargs path);
py::object book_put(py::object view, py::object request, py::kwargs path);

py::object signins_queryset(py::object view);
py::object overview_get(py::object view, py::object request);

// The methods of the account's serializers (accounts.cpp), once they are declared.
void define_account_serializers(py::module_ &m);

// --- views.cpp: the views and their place in the schema -----------------------

// ApiSchema, the view classes that server/urls.py routes, and Schema.
void define_views(py::module_ &m);

}  // namespace restapi
