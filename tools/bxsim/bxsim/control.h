// The control interface of the bxsim program: one text command per line, one reply line each
// ("OK" plus details, or "ERR" and the reason). The same commands arrive over the control port
// and, when enabled, standard input.
//
//   list                          members: "OK <name> <address> [running|stopped]..." one per line
//   join [name] [port]            a new member joins
//   leave <name>                  a member leaves (stopped, no longer announced)
//   rename <name> <new-name>
//   key <key>                     the cluster key of every member
//   key <name> <key|reset>        one member's key
//   namespace <ns> <rf> [k=v;...] adds or replaces a namespace
//   nsstats <name> <ns> <k=v;...> one member's statistics of a namespace
//   set <name> <command> <answer...>   an exact info answer (the rest of the line)
//   unset <name> <command>
//   fault <name> <kind> [value]   kinds: refuse|drop|hang|garbage on|off, delay <ms>,
//                                 close-after <n>|off, oversized <n>|off [body], error <text>|off,
//                                 clear
//   close <name>                  shuts the member's open connections down
//   user add <name> <password>    a user who may log in (every member)
//   user remove <name>            logins of that user are refused from now on
//   sessions expire|revoke        every issued session token answers 66 (expired) or 65
//                                 (unknown) on its next use; open connections stay logged in
//   generation                    bumps the generations
//   info <name> <command>...      the member's answer to these commands (tabs shown as " = ")
//   stop                          ends the program
#pragma once

#include <string>
#include <string_view>

#include "bxsim/cluster.h"

namespace bxsim {

struct ControlResult {
  std::string reply;  // one or more lines, each ending in a line feed
  bool stop = false;  // the program should end
};

// Runs one command line against `cluster`. Never throws; unknown commands answer "ERR".
ControlResult ExecuteControl(Cluster& cluster, std::string_view line);

}  // namespace bxsim
