/*
 * Creates, resizes and checks the tables that map partitions to their owning nodes. New tables
 * start with null owners, which the parser of replica answers fills in later. The check collects
 * its findings for all namespaces before failing, so that one error describes the whole map.
 */
#include "brontavix/partitions.h"

#include "brontavix/node.h"

namespace brontavix {

Partitions Partitions::New(std::size_t replicaCount, bool scMode) {
  Partitions p;
  p.setReplicaCount(replicaCount);
  p.SCMode = scMode;
  p.regimes.assign(kPartitionCount, 0);
  return p;
}

void Partitions::setReplicaCount(std::size_t replicaCount) {
  Replicas.resize(replicaCount);
  for (auto& table : Replicas) {
    // Only tables just added are empty, so the ones that were there keep their owners.
    if (table.empty()) table.resize(kPartitionCount);
  }
}

// Fixed text: the findings of a partition map check
void Partitions::validate(const std::string& ns, std::vector<std::string>& findings) const {
  if (regimes.size() != static_cast<std::size_t>(kPartitionCount)) {
    findings.push_back("Wrong number of regimes for namespace `" + ns + "`. Must be " +
                       std::to_string(kPartitionCount) + ", but found " +
                       std::to_string(regimes.size()) + ".");
  }
  // Missing owners are counted instead of reported one by one: a master table with 3 null slots
  // gives a single finding, "3 out of 4096". The replica count sums over all tables after the
  // first.
  std::size_t masterMissing = 0;
  std::size_t replicaMissing = 0;
  for (std::size_t r = 0; r < Replicas.size(); ++r) {
    const auto& table = Replicas[r];
    if (table.size() != static_cast<std::size_t>(kPartitionCount)) {
      findings.push_back("Wrong number of partitions for namespace `" + ns + "`, replica `" +
                         std::to_string(r) + "`. Must be " + std::to_string(kPartitionCount) +
                         ", but found " + std::to_string(table.size()) + ".");
    }
    for (const auto& owner : table) {
      if (owner) continue;
      if (r == 0) {
        ++masterMissing;
      } else {
        ++replicaMissing;
      }
    }
  }
  if (masterMissing > 0) {
    findings.push_back("Master partition nodes not defined for namespace `" + ns +
                       "`: " + std::to_string(masterMissing) + " out of " +
                       std::to_string(kPartitionCount));
  }
  if (replicaMissing > 0) {
    findings.push_back("Replica partition nodes not defined for namespace `" + ns +
                       "`: " + std::to_string(replicaMissing));
  }
}

Status validatePartitionMap(const partitionMap& map) {
  std::vector<std::string> findings;
  for (const auto& [ns, partitions] : map) partitions.validate(ns, findings);
  if (findings.empty()) return {};
  // The findings are chained innermost first, so that the chain reads in the order found.
  Error chain;
  // Walking backwards makes the first finding the outermost link. With findings A and B, B is
  // wrapped first and A is put in front of it, and the general map error then heads the chain.
  for (auto it = findings.rbegin(); it != findings.rend(); ++it) {
    chain = chainErrors(newError(ResultCode::INVALID_CLUSTER_PARTITION_MAP, *it), chain);
  }
  return std::unexpected(chainErrors(ErrInvalidPartitionMap(), chain));
}

bool ownsPartitions(const partitionMap& map, const Node* node) {
  for (const auto& [ns, partitions] : map) {
    for (const auto& table : partitions.Replicas) {
      for (const auto& owner : table) {
        // Nodes are compared by pointer, not by name. `node` must not be null, since null would
        // match a slot without an owner.
        if (owner.get() == node) return true;
      }
    }
  }
  return false;
}

}  // namespace brontavix
