#include "core/tokens.hpp"

namespace core::tokens {

py::object lifetime() { return djglue::global("datetime", "timedelta")("seconds"_a = kEffectiveSeconds); }

py::object valid_until(py::handle create_time) {
    if (create_time.is_none()) {
        return py::none();
    }
    return create_time + lifetime();
}

bool reusable(py::handle create_time, py::handle now) {
    py::object elapsed = now - create_time;
    return elapsed.attr("total_seconds")().cast<double>() < kEffectiveSeconds;
}

py::object renewed_by_heartbeat(py::handle seen) { return seen + lifetime(); }

py::object tokens_of(py::object accounts) {
    py::object Cast = djglue::global("django.db.models.functions", "Cast");
    py::object as_text = Cast("id", "output_field"_a = djglue::global("django.db.models", "CharField")());
    py::object uids = accounts.attr("annotate")("uid_text"_a = as_text).attr("values")("uid_text");
    return djglue::model("CorvelToken").attr("objects").attr("filter")("uid__in"_a = uids);
}

py::object of_account(py::handle account) {
    return djglue::model("CorvelToken").attr("objects").attr("filter")("uid"_a = py::str(account.attr("pk")));
}

py::object naming_a_device(py::object tokens) {
    return tokens.attr("exclude")("rid"_a = "").attr("exclude")("uuid"_a = "");
}

py::object naming(py::handle rid, py::handle uuid) {
    return naming_a_device(djglue::model("CorvelToken").attr("objects").attr("filter")("rid"_a = rid, "uuid"_a = uuid));
}

}  // namespace core::tokens
