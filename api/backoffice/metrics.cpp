// The fleet's figures as the metrics page's gauges.
#include "backoffice/backoffice.hpp"

#include "core/devices.hpp"

namespace backoffice {

namespace {

// A gauge of the metrics page: its metric name (what dashboards and alerts
// query, test_metrics.py), the figure of core::devices::fleet_figures it shows,
// and its help text.
struct FleetGauge {
    const char *metric;
    const char *figure;
    const char *help;
};

constexpr FleetGauge kFleetGauges[] = {
    {"corvel_devices", "devices", "Devices known to the server."},
    {"corvel_devices_online", "online", "Devices whose last heartbeat lies within CORVEL_ONLINE_SECONDS."},
    {"corvel_accounts", "accounts", "Accounts."},
    {"corvel_peers", "peers", "Address-book entries of all accounts."},
    {"corvel_signin_failures_today", "sign_in_failures_today",
     "Failed sign-ins (client, web and admin) since midnight: the sign-in log's refused attempts."},
};

// The fleet's figures as Prometheus gauges, read from the database each time
// the metrics are scraped; the same figures as the overview's.
py::object fleet_collect(py::object /*self*/) {
    py::dict figures = core::devices::fleet_figures();
    py::object GaugeMetricFamily = djglue::global("prometheus_client.core", "GaugeMetricFamily");
    py::list metrics;
    for (const FleetGauge &gauge : kFleetGauges) {
        metrics.append(GaugeMetricFamily(gauge.metric, gauge.help, figures[gauge.figure]));
    }
    return metrics;
}

}  // namespace

// FleetCollector, which server/metrics.py registers with its Prometheus registry.
void register_fleet_collector(py::module_ &m) {
    py::object FleetCollector =
        djglue::define_class(m, "FleetCollector", py::tuple(),
                             py::dict("__doc__"_a = "The fleet's figures (devices, devices online, accounts, peers, "
                                                    "sign-in failures today) for a Prometheus registry."));
    djglue::def_method(FleetCollector, "collect", &fleet_collect,
                       "Returns the figures as gauges, read from the database now.");
    m.attr("FleetCollector") = FleetCollector;
}

}  // namespace backoffice
