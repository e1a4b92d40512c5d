#include "restapi/restapi.hpp"

#include "core/input.hpp"

namespace restapi {

// --- pages ---------------------------------------------------------------------

namespace {

constexpr long kDefaultPage = 100;
constexpr long kLongestPage = 1000;

py::str cursor_after(py::handle id) {
    py::bytes digits = py::str(id).attr("encode")("ascii");
    return djglue::global("base64", "urlsafe_b64encode")(digits).attr("decode")("ascii").attr("rstrip")("=");
}

// The id after which the page starts: 0 without a cursor.
py::object cursor_id(py::handle params) {
    py::object cursor = params.attr("get")("cursor");
    if (cursor.is_none()) {
        return py::int_(0);
    }
    py::object digits = py::none();
    if (core::input::is_storable_text(cursor) && py::bool_(cursor.attr("isascii")()) && py::len(cursor) <= 32) {
        try {
            py::str padded = py::str(cursor) + py::str(std::string((4 - py::len(cursor) % 4) % 4, '='));
            digits = djglue::global("base64", "urlsafe_b64decode")(padded).attr("decode")("ascii");
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) {
                throw;
            }
        }
    }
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
    if (!py::bool_(value.attr("isascii")()) || !py::bool_(value.attr("isdigit")()) || py::len(value) > 4 ||
        py::int_(value).cast<long>() < 1 || py::int_(value).cast<long>() > kLongestPage) {
        refuse_field("limit", "字段“%(field)s”须为 1 到 1000 的整数。");
    }
    return py::int_(value).cast<long>();
}

}  // namespace

// The page of `query` (ascending ids) that the request asks for.
Page page_of(py::object query, py::handle request, std::initializer_list<const char *> fields) {
    py::object params = request.attr("query_params");
    long limit = page_limit(params);
    py::list names;
    names.append("pk");
    for (const char *field : fields) {
        names.append(field);
    }
    py::object rows = query.attr("filter")("pk__gt"_a = cursor_id(params))
                          .attr("order_by")("pk")
                          .attr("values_list")(*names)[djglue::builtin("slice")(0, limit + 1)];
    Page page{py::list(rows), py::none()};
    if (static_cast<long>(py::len(page.rows)) > limit) {
        page.rows.attr("pop")();
        page.next = cursor_after(page.rows[py::len(page.rows) - 1][py::int_(0)]);
    }
    return page;
}

py::object page_reply(py::list results, py::object next) {
    return djglue::global("rest_framework.response", "Response")(py::dict("results"_a = results, "next"_a = next));
}

// The record of `model` whose id is the path's `pk`, as a query; 404 for an
// id beyond any integer column.
py::object by_id(const char *model, py::handle pk) {
    py::object records = djglue::model(model);
    if (core::input::beyond_integer_column(records.attr("_meta").attr("pk"), py::str(pk))) {
        not_found();
    }
    return records.attr("objects").attr("filter")("pk"_a = pk);
}

// The account of the path's name, or 404.
py::object account_named(py::handle name) {
    py::object account = py::none();
    if (core::input::is_storable_text(name)) {
        account = djglue::model("UserProfile").attr("objects").attr("filter")("username"_a = name).attr("first")();
    }
    if (account.is_none()) {
        not_found();
    }
    return account;
}

}  // namespace restapi
