// The agent's connection settings, filled from options and the configuration file.
#pragma once

#include <string>
#include <vector>

#include "client/host_tls_port.h"

namespace vek::client {

struct BrontavixConfig {
  HostTLSPortSlice Seeds;
  std::string User;  // empty: no user
  std::string Password;
  int AuthMode = 0;                 // 0 internal, 1 external, 2 PKI
  std::vector<std::string> RootCA;  // PEM data of trusted authorities, one entry per source
  std::string Cert;                 // PEM client certificate, empty when none
  std::string Key;                  // PEM private key of Cert, empty when none
  std::string KeyPass;              // pass phrase of an encrypted Key, empty when none
  TLSProtocol TLSProtocolsMinVersion = 0;
  TLSProtocol TLSProtocolsMaxVersion = 0;
};

}  // namespace vek::client
