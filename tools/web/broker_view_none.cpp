// A build without libmosquitto: the console serves a line only.
#include <stdexcept>

#include "broker_view.h"

namespace zentravo::web {

// Nothing to hold, as this build has no client library behind it.
struct BrokerView::Native {};

// main asks this before it builds a BrokerView, and ends with status 2 on false.
bool brokerAvailable()
{
    return false;
}

// The constructor always throws, so no object exists for the members below to run on; they are
// defined for code that names them, such as serve in main.
BrokerView::BrokerView(const BrokerSettings&, EventLog&, Log)
{
    throw std::runtime_error("--broker is not available in this build (zentravo-web was built without libmosquitto)");
}

BrokerView::~BrokerView() = default;
void BrokerView::start() {}
void BrokerView::stop() {}
std::string BrokerView::url() const { return ""; }
std::string BrokerView::brokerState() const { return "lost"; }
std::vector<std::string> BrokerView::names() const { return {}; }
std::string BrokerView::controllers() const { return "[]"; }
Answer BrokerView::move(const BrokerMove&) { return {501, "{}"}; }

}  // namespace zentravo::web
