#include "cmd/flags.h"

#include "cmd/util.h"

namespace vek::cmd {
namespace {

std::string wrap(std::string_view text) { return wrapString(text, kHelpWidth); }

constexpr std::string_view kPasswordForms =
    "\"env-b64:<env-var>,b64:<b64-pass>,file:<pass-file>,<clear-pass>\"";
constexpr std::string_view kCertForms = "env-b64:<cert>,b64:<cert>,<cert-file-name>";

}  // namespace

BrontavixFlags& brontavixFlags() {
  static BrontavixFlags flags;
  return flags;
}

void addBrontavixFlags(CLI::App& command, BrontavixFlags& flags) {
  command.add_option("-h,--host", flags.seeds, wrap("The brontavix host."))
      ->type_name("host[:tls-name][:port][,...]")
      ->default_str("127.0.0.1");
  command.add_option("-p,--port", flags.defaultPort, wrap("The default brontavix port."))
      ->type_name("int")
      ->default_str("3000");
  command
      .add_option("-U,--user", flags.user,
                  wrap("The brontavix user to use to connect to the brontavix cluster."))
      ->type_name("string");
  command
      .add_option("-P,--password", flags.password,
                  wrap("The brontavix password to use to connect to the brontavix cluster."))
      ->type_name(std::string(kPasswordForms));
  command
      .add_option("--auth", flags.authMode,
                  wrap("The authentication mode used by the server. INTERNAL uses standard "
                       "user/pass. EXTERNAL uses external methods (like LDAP) which are "
                       "configured on the server. EXTERNAL requires TLS. PKI allows TLS "
                       "authentication and authorization based on a certificate. No user name "
                       "needs to be configured."))
      ->type_name("INTERNAL,EXTERNAL,PKI")
      ->default_str("INTERNAL");
  command.add_flag("--tls-enable", flags.tlsEnable,
                   wrap("Enable TLS authentication. If false, other tls options are ignored."));
  command
      .add_option("--tls-name", flags.tlsName,
                  wrap("The server TLS context to use to authenticate the connection."))
      ->type_name("string");
  command.add_option("--tls-cafile", flags.tlsRootCAFile, wrap("The CA for the agent."))
      ->type_name(std::string(kCertForms));
  command
      .add_option("--tls-capath", flags.tlsRootCAPath, wrap("A path containing CAs for the agent."))
      ->type_name("<cert-path-name>");
  command
      .add_option("--tls-certfile", flags.tlsCertFile,
                  wrap("The certificate file of the agent for mutual TLS authentication."))
      ->type_name(std::string(kCertForms));
  command
      .add_option("--tls-keyfile", flags.tlsKeyFile,
                  wrap("The key file of the agent for mutual TLS authentication."))
      ->type_name(std::string(kCertForms));
  command
      .add_option("--tls-keyfile-password", flags.tlsKeyFilePass,
                  wrap("The password used to decrypt the key-file if encrypted."))
      ->type_name(std::string(kPasswordForms));
  command
      .add_option("--tls-protocols", flags.tlsProtocols,
                  wrap("Set the TLS protocol selection criteria. This format is the same as "
                       "Apache's SSLProtocol documented at "
                       "https://httpd.apache.org/docs/current/mod/mod_ssl.html#sslprotocol."))
      ->type_name("\"[[+][-]all] [[+][-]TLSv1] [[+][-]TLSv1.1] [[+][-]TLSv1.2]\"")
      ->default_str("TLSV1.2");
}

}  // namespace vek::cmd
