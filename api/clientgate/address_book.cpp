// The address book: its download and its upload, by the token's account.
#include "clientgate/clientgate.hpp"

#include "core/books.hpp"
#include "core/input.hpp"
#include "core/tokens.hpp"

namespace clientgate {

namespace {

// The address book of the token's account: GET downloads it, any other
// method uploads it.
py::object ab(py::object request) {
    py::object Q = djglue::global("django.db.models", "Q");
    py::str bearer = bearer_token(request);
    // A token serves only while its account exists and is active. No token is
    // the empty text or holds a text the database cannot store, so neither is
    // looked up.
    py::object token = py::none();
    if (py::len(bearer) > 0 && core::input::is_storable_text(bearer)) {
        py::object active = djglue::model("UserProfile").attr("objects").attr("filter")("is_active"_a = true);
        token = core::tokens::tokens_of(active).attr("filter")(Q("access_token"_a = bearer)).attr("first")();
    }
    if (token.is_none()) {
        return json_reply(py::dict("error"_a = "拉取列表错误！"));
    }
    py::object uid = token.attr("uid");
    // The device whose upload a refusal names in the log.
    request.attr("corvel_device") = py::make_tuple(token.attr("rid"), token.attr("uuid"));
    if (djglue::is_get(request)) {
        return json_reply(core::books::download(uid));
    }
    core::books::replace(request, uid);
    // The client's acknowledgement of an upload, its text ("error updating the
    // address book") included (test_address_book.py::test_round_trip).
    return json_reply(py::dict("code"_a = 102, "data"_a = "更新地址簿有误"));
}

}  // namespace

void define_address_book(py::module_ &m) { djglue::def_view(m, "ab", &client_view<ab>); }

}  // namespace clientgate
