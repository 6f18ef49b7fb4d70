/*
 * Creates a cluster from a policy and seeds, waits until its node count stops changing, then keeps
 * tending it from a background thread. NewCluster checks and completes the policy, then calls
 * waitTillStabilized, which starts the stabiliser thread and takes the first result it hands over,
 * and last starts the tend loop. That loop holds back its first pass until the stabiliser is done,
 * so the two never tend at once. Readers work on the snapshot that Get returns, while writers such
 * as AddSeeds replace the whole value with Set. Close stops and joins the threads before its final
 * clean-up.
 */
#include "brontavix/cluster.h"

#include <algorithm>
#include <deque>

#include "brontavix/logger.h"
#include "brontavix/login_command.h"

namespace brontavix {
namespace {

constexpr auto kMinTendInterval = std::chrono::milliseconds(10);
constexpr auto kDefaultIdleTimeout = std::chrono::seconds(55);
constexpr auto kDefaultClusterTimeout = std::chrono::seconds(30);
constexpr std::size_t kHandoverCapacity = 10;

// A duration with unit letters: 1m30s, 2.5s, 250ms, 20µs.
// Fixed text: the duration form of the tend warning
std::string durationText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  const auto ns = d.count();
  char buf[64];
  // Minutes are the largest unit: 90.5 s is 1 minute and a rest of 30.5 s, written 1m30.5s, and an
  // hour is 60m0s.
  if (ns >= duration_cast<nanoseconds>(minutes(1)).count()) {
    const auto m = duration_cast<minutes>(d);
    const double s = duration<double>(d - m).count();
    std::snprintf(buf, sizeof buf, "%lldm%gs", static_cast<long long>(m.count()), s);
  } else if (ns >= 1'000'000'000) {
    std::snprintf(buf, sizeof buf, "%gs", duration<double>(d).count());
  } else if (ns >= 1'000'000) {
    std::snprintf(buf, sizeof buf, "%gms", duration<double, std::milli>(d).count());
  } else {
    std::snprintf(buf, sizeof buf, "%gµs", duration<double, std::micro>(d).count());
  }
  return buf;
}

// True when `err` or any error it wraps has one of the codes that end stabilisation at once.
bool isFatalForStabilisation(const Error& err) {
  // Links of the chain that are not a BrontavixError are passed over, so a fatal code is found
  // below a plain wrapper too.
  for (CausePtr c = err; c; c = c->Unwrap()) {
    auto* be = dynamic_cast<const BrontavixError*>(c.get());
    if (be != nullptr && (be->resultCode() == ResultCode::NOT_AUTHENTICATED ||
                          be->resultCode() == ResultCode::CLUSTER_NAME_MISMATCH_ERROR)) {
      return true;
    }
  }
  return false;
}

// The stabiliser's hand-over to the waiting constructor: up to 10 results; later ones are
// dropped, so that the stabiliser never blocks.
struct Handover {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Status> results;

  void offer(Status s) {
    std::lock_guard lock(mu);
    if (results.size() < kHandoverCapacity) results.push_back(std::move(s));
    cv.notify_all();
  }
  // The first result; fails with ErrTimeout() when none came within `timeout`.
  Status wait(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, timeout, [&] { return !results.empty(); })) {
      return std::unexpected(ErrTimeout());
    }
    // The front is the oldest result, so a fatal error offered early wins over whatever later
    // passes report.
    return results.front();
  }
};

}  // namespace

// Fixed text: the seed list form in messages
std::string seedList(const std::vector<Host>& hosts) {
  std::string out = "[";
  for (const Host& h : hosts) {
    // A size above 1 means a host already follows the bracket. Two seeds give "[A B]", an empty
    // list gives "[]".
    if (out.size() > 1) out += ' ';
    out += h.String();
  }
  return out + "]";
}

Cluster::Cluster(Key, brontavix::ClientPolicy policy, std::vector<Host> seeds,
                 std::shared_ptr<const Resolver> resolver)
    : ctx_(std::make_shared<ClusterContext>(std::move(policy), std::move(resolver))),
      seeds_(std::move(seeds)) {
  seedTasks_.SetErrorHandler([](const std::string& what) {
    // Fixed text
    Logger::Default().Log(LogLevel::kError, "Seeding task crashed: " + what);
  });
}

Cluster::~Cluster() { Close(); }

std::chrono::nanoseconds Cluster::timeout() const {
  const auto t = ctx_->clientPolicy().Timeout;
  return t.count() > 0 ? t : std::chrono::nanoseconds(kDefaultClusterTimeout);
}

// Fixed text: the error and log messages of a new cluster
std::expected<std::unique_ptr<Cluster>, Error> Cluster::NewCluster(
    const brontavix::ClientPolicy& given, const std::vector<Host>& hosts,
    std::shared_ptr<const Resolver> resolver) {
  if (given.MinConnectionsPerNode > given.ConnectionQueueSize) {
    return std::unexpected(newError(ResultCode::PARAMETER_ERROR,
                                    "minimum number of connections specified in the ClientPolicy "
                                    "is bigger than total connection pool size"));
  }
  if (given.ConnectionQueueSize < 1) {
    return std::unexpected(newError(ResultCode::PARAMETER_ERROR,
                                    "ConnectionQueueSize in the ClientPolicy must be at least 1"));
  }
  // Seeds of a verifying TLS cluster need a name to check the certificate against.
  std::vector<Host> seeds = hosts;
  if (given.TlsConfig) {
    for (Host& seed : seeds) {
      // A name set by the caller is kept; otherwise the cluster name is used, and the host name
      // when that is empty too.
      if (seed.TLSName.empty()) {
        seed.TLSName = !given.ClusterName.empty() ? given.ClusterName : seed.Name;
      }
    }
  }
  brontavix::ClientPolicy policy = given;
  // RackId counts only when RackIds is empty: RackId 3 then becomes the list {3}.
  if (policy.RackAware && policy.RackIds.empty()) policy.RackIds = {policy.RackId};
  if (policy.IdleTimeout.count() <= 0) policy.IdleTimeout = kDefaultIdleTimeout;

  // From here on an early return destroys the cluster and so runs Close, which copes with threads
  // that were never started.
  auto cluster = std::make_unique<Cluster>(Key{}, policy, std::move(seeds), std::move(resolver));
  if (policy.RequiresAuthentication()) {
    if (policy.AuthMode == AuthMode::EXTERNAL && !policy.TlsConfig) {
      return std::unexpected(newError(ResultCode::PARAMETER_ERROR,
                                      "External Authentication requires TLS configuration to be "
                                      "set, because it sends clear password on the wire."));
    }
    // The hash must be in the context before waitTillStabilized starts the first pass.
    auto hash = hashPassword(policy.Password);
    if (!hash) return std::unexpected(hash.error());
    cluster->ctx_->setPassword(std::move(*hash));
  }

  Status stabilised = cluster->waitTillStabilized();
  // A stable count does not prove a connection, as 0 nodes seen twice also ends the stabiliser's
  // loop. With no error to pass on, the general message is used.
  if (policy.FailIfNotConnected && !cluster->IsConnected()) {
    if (!stabilised) return std::unexpected(stabilised.error());
    return std::unexpected(
        newError(ResultCode::PARAMETER_ERROR,
                 "Failed to connect to host(s): " + seedList(cluster->GetSeeds()) +
                     ". The network connection(s) to cluster nodes may have timed out, or the "
                     "cluster may be in a state of flux."));
  }
  cluster->startTendLoop();
  if (!stabilised) {
    // Kept for StartupStatus(), through which the client learns that a cluster it did receive had
    // trouble starting.
    cluster->startup_ = std::unexpected(stabilised.error());
    Logger::Default().LogLazy(LogLevel::kError, [&] {
      return "New cluster was not initialized successfully, but the client will keep trying to "
             "connect to the database. Error: " +
             stabilised.error()->Error();
    });
  } else {
    Logger::Default().Log(LogLevel::kDebug, "New cluster initialized and ready to be used...");
  }
  return cluster;
}

Status Cluster::waitTillStabilized() {
  // Shared with the thread, because the wait below may time out and return while the stabiliser
  // still has results to offer.
  auto handover = std::make_shared<Handover>();
  {
    // Cleared before the thread starts; clusterBoss waits for this flag to become true.
    std::lock_guard lock(stabiliseMu_);
    stabiliserDone_ = false;
  }
  stabiliser_ = std::jthread([this, handover](std::stop_token stop) {
    // No real count equals -1, so at least two passes run unless a stop comes first. Counts of 1,
    // 3 and 3 end the loop after the third pass.
    std::int64_t previous = -1;
    Status last;
    while (!stop.stop_requested()) {
      // An exception leaving a thread function would end the process, so a crash becomes the
      // status of this pass instead.
      try {
        last = tend(stop);
      } catch (...) {
        // Fixed text
        last = std::unexpected(
            newError(ResultCode::COMMON_ERROR, "Cluster tend crashed: " + CurrentExceptionText()));
      }
      if (!last) {
        // Seeding wraps the validation errors, so the whole chain is searched.
        if (isFatalForStabilisation(last.error())) handover->offer(last);
        Logger::Default().LogLazy(LogLevel::kWarning, [&] { return last.error()->Error(); });
      }
      const auto count = static_cast<std::int64_t>(nodes_.Get()->size());
      if (count == previous) break;
      previous = count;
      std::unique_lock lock(stabiliseMu_);
      // The predicate is always false, so this is a plain pause of 1 ms that a stop request cuts
      // short.
      stabiliseCv_.wait_for(lock, stop, std::chrono::milliseconds(1), [] { return false; });
    }
    // Only the last pass counts here: an earlier error that was not fatal is forgotten once a
    // later pass succeeds.
    handover->offer(last);
    std::lock_guard lock(stabiliseMu_);
    stabiliserDone_ = true;
    stabiliseCv_.notify_all();
  });

  Status result = handover->wait(timeout());
  // The stabiliser ends after its current pass, before the tend loop's first pass.
  stabiliser_.request_stop();
  if (result) return {};
  // Close joins the stabiliser, so this must run on the constructing thread and not on the
  // stabiliser itself. Without FailIfNotConnected the cluster stays open for the tend loop.
  if (ctx_->clientPolicy().FailIfNotConnected) Close();
  return result;
}

void Cluster::startTendLoop() {
  tendThread_ = std::jthread([this](std::stop_token stop) { clusterBoss(stop); });
}

// Fixed text: the log messages of the tend loop
void Cluster::clusterBoss(std::stop_token stop) {
  Logger::Default().Log(LogLevel::kInfo, "Starting the cluster tend thread...");
  {
    std::unique_lock lock(stabiliseMu_);
    // Also returns on a stop request, in which case the loop below is skipped.
    stabiliseCv_.wait(lock, stop, [this] { return stabiliserDone_; });
  }
  const auto configured = ctx_->clientPolicy().TendInterval;
  // An interval below 10 ms, 0 included, is raised to 10 ms so that the loop cannot spin.
  const std::chrono::nanoseconds interval =
      std::max<std::chrono::nanoseconds>(configured, kMinTendInterval);
  std::mutex waitMu;
  std::condition_variable_any waitCv;
  while (!stop.stop_requested()) {
    // A crash of a pass is contained here: it is logged and the loop runs on, on this thread, so
    // that Close always joins the one loop that runs.
    try {
      for (;;) {
        {
          std::unique_lock lock(waitMu);
          // The wait comes before the pass, so the first pass starts one interval after the
          // stabiliser, and a pass that crashed is followed by a pause too. wait_for returns the
          // false predicate even on a stop, hence the second test.
          if (waitCv.wait_for(lock, stop, interval, [] { return false; }) ||
              stop.stop_requested()) {
            break;
          }
        }
        const auto start = std::chrono::steady_clock::now();
        if (Status pass = tend(stop); !pass) {
          Logger::Default().LogLazy(LogLevel::kWarning, [&] { return pass.error()->Error(); });
        }
        const auto took = std::chrono::steady_clock::now() - start;
        // Compared with the configured value, not the raised one: with a TendInterval of 5 ms the
        // loop waits 10 ms, yet a pass of 7 ms is reported.
        if (took > configured) {
          Logger::Default().LogLazy(LogLevel::kWarning, [&] {
            return "Tending took " + durationText(took) +
                   ", while your requested ClientPolicy.TendInterval is " +
                   durationText(configured) +
                   ". Tends are slower than the interval, and may be falling behind the changes "
                   "in the cluster.";
          });
        }
      }
    } catch (...) {
      const std::string what = CurrentExceptionText();
      Logger::Default().LogLazy(LogLevel::kError, [&] {
        Error e = newError(ResultCode::COMMON_ERROR, "Cluster tend crashed: " + what);
        return e->Error() + "\n" + e->Trace();
      });
    }
  }
  Logger::Default().Log(LogLevel::kDebug, "Tend channel closed. Shutting down the cluster...");
  for (const auto& node : *nodes_.Get()) node->Close();
}

// Goes round the nodes in turn rather than drawing at random. With 3 nodes and the shared counter
// at 4, the first try is 5 % 3 = index 2, the next index 0. It makes at most n tries, and an empty
// list skips the loop, so there is no division by zero.
std::expected<std::shared_ptr<Node>, Error> Cluster::GetRandomNode() {
  const auto nodes = nodes_.Get();
  const std::size_t n = nodes->size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t index = nodeIndex_.fetch_add(1) + 1;
    const auto& node = (*nodes)[index % n];
    if (node->IsActive()) return node;
  }
  return std::unexpected(ErrClusterIsEmpty());
}

Status Cluster::Healthy() const { return validatePartitionMap(*partitionWriteMap_.Get()); }

void Cluster::AddSeeds(const std::vector<Host>& hosts) {
  // The lock covers the read and the Set, so that two concurrent calls cannot lose each other's
  // seeds. Duplicates are not removed.
  std::lock_guard lock(nodesWriteMu_);
  std::vector<Host> seeds = *seeds_.Get();
  seeds.insert(seeds.end(), hosts.begin(), hosts.end());
  seeds_.Set(std::move(seeds));
}

std::expected<std::shared_ptr<Node>, Error> Cluster::GetNodeByName(const std::string& name) const {
  const auto map = nodesMap_.Get();
  if (auto it = map->find(name); it != map->end()) return it->second;
  // Fixed text (no space before the name: kept)
  return std::unexpected(newError(ResultCode::INVALID_NODE_ERROR, "Invalid node name" + name));
}

WarmUpResult Cluster::WarmUp(int count) {
  const auto nodes = nodes_.Get();
  std::atomic<int> total{0};
  std::mutex mu;
  Error first;
  std::vector<std::function<void()>> tasks;
  for (const auto& node : *nodes) {
    // node is captured by value to keep its own reference. total, mu and first live on this stack
    // frame, so RunParallel has to finish the tasks before it returns.
    tasks.emplace_back([&, node] {
      WarmUpResult warmed = node->WarmUp(count);
      total.fetch_add(warmed.pooled);
      std::lock_guard lock(mu);
      // Keeps the first error to arrive, which need not belong to the first node in the list.
      if (warmed.firstError && !first) first = warmed.firstError;
    });
  }
  RunParallel(std::move(tasks));
  return {.pooled = total.load(), .firstError = first};
}

std::map<std::string, nodeStats> Cluster::Stats() const {
  std::map<std::string, nodeStats> out;
  {
    std::lock_guard lock(statsLock_);
    out = stats_;
  }
  // Adds the current nodes' figures to the copy, not to stats_, so repeated calls do not count
  // them twice. Nodes with the same host text share one entry.
  for (const auto& node : *nodes_.Get()) out[node->GetHost().String()].aggregate(node->statsCopy());
  return out;
}

bool Cluster::WaitForTendCount(std::int64_t count, std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(tendCountMu_);
  // True at once when the count has already been reached, false when the timeout passes first.
  return tendCountCv_.wait_for(lock, timeout, [&] { return tendCount_.load() >= count; });
}

void Cluster::SetPassHook(std::function<void()> hook) {
  std::lock_guard lock(hookMu_);
  passHook_ = std::move(hook);
}

void Cluster::Close() {
  // Concurrent callers block until the first call is done. It must not run on the stabiliser or
  // tend thread, which would then try to join itself.
  std::call_once(closer_, [this] {
    ctx_->closed.store(true);
    // Every stop is requested before the first join, so the threads wind down side by side and not
    // one after another.
    stabiliser_.request_stop();
    tendThread_.request_stop();
    seedTasks_.RequestStop();
    if (stabiliser_.joinable()) stabiliser_.join();
    if (tendThread_.joinable()) tendThread_.join();
    seedTasks_.Wait();
    // The tend loop closed its nodes; nodes added after it ended (or without a loop) close here.
    for (const auto& node : *nodes_.Get()) node->Close();
    // Emptied only after the joins, when no tend pass is left that could fill it again.
    partitionWriteMap_.Set(partitionMap{});
  });
}

}  // namespace brontavix
