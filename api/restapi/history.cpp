#include "restapi/restapi.hpp"

namespace restapi {

// --- the change history ----------------------------------------------------------

bool is_key_request(py::handle request) { return py::isinstance(request.attr("auth"), djglue::model("CorvelApiKey")); }

// Records a write of the API in the admin's change history (LogEntry): by
// the signed-in administrator, or, for a key, by the administrator who made
// the key (a key works only while it has one); the message names the key.
void record_change(py::handle request, py::handle obj, py::object flag, py::str change) {
    py::object user_id;
    py::str message;
    if (is_key_request(request)) {
        py::object key = request.attr("auth");
        user_id = key.attr("created_by_id");
        message = djglue::tr_with("%(change)s（API，密钥“%(key)s”）",
                                  py::dict("change"_a = change, "key"_a = key.attr("name")));
    } else {
        user_id = request.attr("user").attr("pk");
        message = djglue::tr_with("%(change)s（API，网页会话）", py::dict("change"_a = change));
    }
    if (user_id.is_none()) {
        return;
    }
    py::object content_type =
        djglue::global("django.contrib.contenttypes.models", "ContentType").attr("objects").attr("get_for_model")(obj);
    djglue::global("django.contrib.admin.models", "LogEntry")
        .attr("objects")
        .attr("log_action")("user_id"_a = user_id, "content_type_id"_a = content_type.attr("pk"),
                            "object_id"_a = obj.attr("pk"), "object_repr"_a = py::str(obj)[py::slice(0, 200, 1)],
                            "action_flag"_a = flag, "change_message"_a = message);
}

}  // namespace restapi
