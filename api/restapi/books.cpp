#include "restapi/restapi.hpp"

#include "core/books.hpp"

namespace restapi {

// --- address books ---------------------------------------------------------------------

// The account's book exactly as the client's download gives it, the time
// it was read with its offset, as every time of the API's.
py::object book_get(py::object view, py::object, py::kwargs) {
    py::object account = view.attr("get_object")();
    py::dict reply = core::books::download(py::str(account.attr("pk")));
    reply["updated_at"] = IsoTimes()(reply["updated_at"]);
    return djglue::global("rest_framework.response", "Response")(reply);
}

// Replaces the book with the client's own upload body, checked whole and
// written as the client's upload is (core::books).
py::object book_put(py::object view, py::object request, py::kwargs) {
    py::object account = view.attr("get_object")();
    core::books::Counts counts = core::books::replace(request.attr("_request"), py::str(account.attr("pk")));
    py::dict held("peers"_a = counts.peers, "tags"_a = counts.tags);
    record_change(request, account, djglue::global("django.contrib.admin.models", "CHANGE"),
                  djglue::tr_with("替换地址簿：%(peers)s 个设备，%(tags)s 个标签", held));
    return djglue::global("rest_framework.response", "Response")(held);
}

}  // namespace restapi
