/*
 * Turns host names into numeric addresses and merges them into the tunnel's server list. At
 * start-up addRequest() collects addresses directly and applyResults() merges them; later
 * onIteration() repeats the stored requests and posts the same merge to the tunnel's thread. No
 * lock guards the lists: the state is stored with release after they are written and loaded with
 * acquire before they are used, so each side must change it last. The merge returns the state to
 * Idle, which permits the next pass.
 */
#include "lookupthread.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>

#include "base/log.h"
#include "base/utilities.h"
#include "process/startuplimit.h"

namespace {

// The same server: the name it was looked up for may differ.
const ServerEndpoint* find_server(const std::vector<ServerEndpoint>& list,
                                  const ServerEndpoint& entry) {
    const auto found = std::find_if(list.begin(), list.end(), [&](const ServerEndpoint& e) {
        return e.host == entry.host && e.port == entry.port;
    });
    return found == list.end() ? nullptr : &*found;
}

}  // namespace

// Starting the thread comes last, when all members are set. Its iterations do nothing until the
// state leaves NotStarted.
LookupThread::LookupThread(BondingTunnel& tunnel, LookupSchedule schedule)
    : EPollThread(kThreadName, schedule.waitTimeoutMs, true), tunnel_(tunnel), schedule_(schedule) {
    setWatchdogLimitMs(kWatchdogLimitMs);
    start();
}

// The loop must end before the lists it works on go away.
LookupThread::~LookupThread() {
    stop();
    join();
}

void LookupThread::addRequest(const std::string& host, const std::string& port) {
    if (state() != NotStarted)
        return;
    // Stored even if the lookup below fails, so that later passes try the host again.
    requests_.push_back({host, port});
    StartUpLimit::step("resolving server host " + host + " port " + port);
    resolveHost(host, port);
}

// Asks for both address families; fixing the socket type keeps the resolver from listing an
// address once per type. An address that can't be turned into text is skipped. A host given as a
// numeric address gets an empty name.
bool LookupThread::resolveHost(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* answer = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &answer) != 0 || answer == nullptr) {
        LOG(logging::kInfo, "Could not resolve host {}", host);
        return false;
    }
    bool appended = false;
    for (const addrinfo* a = answer; a != nullptr; a = a->ai_next) {
        char text[NI_MAXHOST];
        if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) !=
            0)
            continue;
        results_.push_back({text, port, text == host ? std::string() : host});
        appended = true;
    }
    freeaddrinfo(answer);
    return appended;
}

void LookupThread::onIteration() {
    const State current = state();
    const uint64_t now = uint64_t(monotonic_us());
    if (current == NotStarted || current == ResultsReady ||
        now - lastPassTime_ <= schedule_.passIntervalUs)
        return;
    setState(Resolving);
    results_.clear();
    bool resolved = false;
    // The call stands left of the ||, so the remaining hosts are still resolved after one has
    // succeeded.
    for (const ServerEndpoint& request : requests_)
        resolved = resolveHost(request.host, request.port) || resolved;
    if (!resolved) {
        // Backdates the pass so the next comes early: with the default schedule it is set 295 s
        // into the past, leaving 5 s of the 300 s interval.
        lastPassTime_ = now - (schedule_.passIntervalUs - schedule_.retryDelayUs);
        setState(Idle);
        return;
    }
    setState(ResultsReady);
    if (!tunnel_.eventThread()->post(applyResultsCallback, this))
        LOG(logging::kWarning, "Could not hand server addresses to the main thread");
}

void LookupThread::applyResultsCallback(void* lookupThread) {
    static_cast<LookupThread*>(lookupThread)->applyResults();
}

// Entries that no longer resolve go, new addresses join at the end; the current server stays.
void LookupThread::applyResults() {
    // Happens only at start-up, as a later pass is posted only with at least one address. The
    // server list stays untouched.
    if (results_.empty()) {
        setState(Idle);
        return;
    }
    std::vector<ServerEndpoint>& servers = tunnel_.serverEndpoints;
    // Must precede the renaming loop, which dereferences find_server()'s result unchecked:
    // whatever survives here is in the results.
    std::erase_if(servers, [&](const ServerEndpoint& entry) {
        return find_server(results_, entry) == nullptr;
    });
    // A kept entry takes the name its address was looked up for this time.
    for (ServerEndpoint& server : servers)
        server.name = find_server(results_, server)->name;
    // Searches the growing list, so an address that two hosts share is added once.
    for (const ServerEndpoint& result : results_) {
        if (find_server(servers, result) == nullptr)
            servers.push_back(result);
    }
    if (tunnel_.serverHost.empty()) {
        tunnel_.serverHost = results_.front().host;
        tunnel_.serverPort = results_.front().port;
    }
    // Written before the state, whose release store makes it visible to the lookup thread.
    lastPassTime_ = uint64_t(monotonic_us());
    setState(Idle);
}
