// The view of a cluster node that its connections and errors hold.
#pragma once

#include <memory>
#include <string>

namespace brontavix {

struct SessionInfo;

// What a connection and an error need from the node that owns the connection: the node's text
// form, its atomic counters and its session slot. The cluster's Node implements it; tests use
// fakes. Every member may be called from any thread at any time, so implementations keep their
// counters atomic and replace the session as a whole value.
class NodeLink {
 public:
  virtual ~NodeLink() = default;

  // The node's text form used in error texts: its name, a blank and its host text.
  virtual std::string String() const = 0;

  // A connection of this node failed (dial, login, deadline, read or write): adds one to the
  // node's ConnectionsFailed statistic.
  virtual void AddConnectionFailed() = 0;
  // A read or write on a connection of this node failed: adds one to the node's error count when
  // the cluster's MaxErrorRate is above 0.
  virtual void AddSocketError() = 0;
  // An open connection of this node was closed: subtracts one from the node's connection count
  // and adds one to its ConnectionsClosed statistic.
  virtual void ConnectionClosed() = 0;
  // Replaces the node's session as a whole; an empty session (no token) means none.
  virtual void SetSessionInfo(std::shared_ptr<const SessionInfo> session) = 0;
};

}  // namespace brontavix
