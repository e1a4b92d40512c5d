/*
 * Cuts lists ordered by id into pages and finds the single record or account that a request names.
 * For a list, the framework calls the overrides bound in define_pagination: first the page size,
 * then the cursor, and after the query the next cursor, which page_reply puts into the reply.
 * cursor_after and cursor_id are inverses, so a change to the token's form has to be made in both.
 * Refusals do not return, so the code after each check works on accepted values.
 */
#include "restapi/restapi.hpp"

#include "core/input.hpp"

namespace restapi {

// --- pages ---------------------------------------------------------------------

namespace {

constexpr long kDefaultPage = 100;
// Both numbers recur as text in page_parameters, and this one also in page_limit's length check
// and refusal; change them together.
constexpr long kLongestPage = 1000;

// The id's decimal digits in base64 without padding: 42 becomes "NDI=" and is handed out as "NDI".
py::str cursor_after(py::handle id) {
    py::bytes digits = py::str(id).attr("encode")("ascii");
    return djglue::global("base64", "urlsafe_b64encode")(digits).attr("decode")("ascii").attr("rstrip")("=");
}

// The id after which the page starts (a cursor is given).
py::object cursor_id(py::handle params) {
    py::object cursor = params.attr("get")("cursor");
    py::object digits = py::none();
    if (core::input::is_storable_text(cursor) && py::bool_(cursor.attr("isascii")()) && py::len(cursor) <= 32) {
        try {
            // Restores the padding that cursor_after stripped: a length of 3 gets one "=", a
            // multiple of 4 gets none.
            py::str padded = py::str(cursor) + py::str(std::string((4 - py::len(cursor) % 4) % 4, '='));
            digits = djglue::global("base64", "urlsafe_b64decode")(padded).attr("decode")("ascii");
        } catch (py::error_already_set &e) {
            // Bad base64 and bytes outside ASCII both raise subclasses of ValueError; digits then
            // stays None and the refusal below answers. Other errors pass through.
            if (!e.matches(PyExc_ValueError)) {
                throw;
            }
        }
    }
    // An empty cursor ends here too, as isdigit is false for "". At most 18 digits keeps the id
    // within a signed 64-bit integer.
    if (digits.is_none() || !py::bool_(digits.attr("isdigit")()) || py::len(digits) > 18) {
        refuse_field("cursor", "字段“%(field)s”无效：请使用上一页回复中的 next。");
    }
    return py::int_(digits);
}

long page_limit(py::handle params) {
    py::object text = params.attr("get")("limit");
    if (text.is_none()) {
        return kDefaultPage;
    }
    py::str value(text);
    // isascii comes first because isdigit also accepts digits of other scripts. The length is
    // tested before the casts, so a huge number cannot overflow long; "0100" passes as 100,
    // "00100" is refused.
    if (!py::bool_(value.attr("isascii")()) || !py::bool_(value.attr("isdigit")()) || py::len(value) > 4 ||
        py::int_(value).cast<long>() < 1 || py::int_(value).cast<long>() > kLongestPage) {
        refuse_field("limit", "字段“%(field)s”须为 1 到 1000 的整数。");
    }
    return py::int_(value).cast<long>();
}

// IdPagination.get_paginated_response: the page and the cursor of the next
// one, or None.
py::object page_reply(py::object self, py::object results) {
    return djglue::global("rest_framework.response",
                          "Response")(py::dict("results"_a = results, "next"_a = self.attr("get_next_link")()));
}

// "next" is required yet nullable: the key is present on the last page too, with null.
py::dict page_schema(py::object, py::object results) {
    py::dict properties("results"_a = results, "next"_a = py::dict("type"_a = "string", "nullable"_a = true));
    return py::dict("type"_a = "object", "properties"_a = properties, "required"_a = py::make_tuple("results", "next"));
}

py::list page_parameters(py::object, py::object) {
    py::list parameters;
    parameters.append(py::dict("name"_a = "limit", "required"_a = false, "in"_a = "query",
                               "description"_a = "Records per page: 1 to 1000 (100).",
                               "schema"_a = py::dict("type"_a = "integer")));
    parameters.append(py::dict("name"_a = "cursor", "required"_a = false, "in"_a = "query",
                               "description"_a = "The \"next\" of the page before.",
                               "schema"_a = py::dict("type"_a = "string")));
    return parameters;
}

}  // namespace

// The framework's cursor pagination ordered by the record's id: a page is
// one indexed query however deep it lies. The cursor is the last id of the
// page before, in URL-safe base64 (no position's offset: ids are unique);
// `limit` and `cursor` are refused with a text that names them rather than
// answered with the first page or a 404.
void define_pagination(py::module_ &m) {
    py::dict options;
    options["ordering"] = "id";
    options["page_size"] = kDefaultPage;
    options["page_size_query_param"] = "limit";
    options["max_page_size"] = kLongestPage;
    // Without a template the framework shows no page controls in its browsable API.
    options["template"] = py::none();
    py::object Pagination = djglue::define_class(
        m, "IdPagination", py::make_tuple(djglue::global("rest_framework.pagination", "CursorPagination")), options);
    djglue::def_method(
        Pagination, "get_page_size",
        [](py::object, py::object request) { return page_limit(request.attr("query_params")); }, py::arg("request"));
    djglue::def_method(
        Pagination, "decode_cursor",
        [](py::object, py::object request) -> py::object {
            py::object params = request.attr("query_params");
            // Only an absent cursor means the first page.
            if (params.attr("get")("cursor").is_none()) {
                return py::none();
            }
            return djglue::global("rest_framework.pagination", "Cursor")("offset"_a = 0, "reverse"_a = false,
                                                                         "position"_a = cursor_id(params));
        },
        py::arg("request"));
    // The framework's own method returns a whole URL here; this one returns the bare token, so
    // "next" is a value for `cursor`, not a link.
    djglue::def_method(
        Pagination, "encode_cursor",
        [](py::object, py::object cursor) { return cursor_after(cursor.attr("position")); }, py::arg("cursor"));
    djglue::def_method(Pagination, "get_paginated_response", &page_reply, py::arg("data"));
    djglue::def_method(Pagination, "get_paginated_response_schema", &page_schema, py::arg("schema"));
    djglue::def_method(Pagination, "get_schema_operation_parameters", &page_parameters, py::arg("view"));
    m.attr("IdPagination") = Pagination;
}

py::object record_of_path(py::object view) {
    py::object records = view.attr("get_queryset")();
    py::object pk = view.attr("kwargs")["pk"];
    // Checked before the query, so an id too large for the column gets the same 404 as an unknown
    // one.
    if (core::input::beyond_integer_column(records.attr("model").attr("_meta").attr("pk"), py::str(pk))) {
        not_found();
    }
    py::object record = records.attr("filter")("pk"_a = pk).attr("first")();
    if (record.is_none()) {
        not_found();
    }
    // Replacing the framework's get_object also replaces its call of the object permissions, so it
    // is made here, before the record is handed out.
    view.attr("check_object_permissions")(view.attr("request"), record);
    return record;
}

// The account of the path's name, or 404.
py::object account_named(py::handle name) {
    py::object account = py::none();
    // A name that cannot be stored is never sent to the database; account stays None and gets the
    // same 404.
    if (core::input::is_storable_text(name)) {
        account = djglue::model("UserProfile").attr("objects").attr("filter")("username"_a = name).attr("first")();
    }
    if (account.is_none()) {
        not_found();
    }
    return account;
}

}  // namespace restapi
