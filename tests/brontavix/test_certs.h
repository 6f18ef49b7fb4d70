// A throw-away certificate authority made at test time with the openssl command: a CA, a server
// certificate for node1.test and 127.0.0.1 (and an expired one), and a client certificate for the
// user "admin".
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace brontavix::testing_util {

// Holds the PEM text itself, because the files are deleted before the struct is returned. Look at
// error first: when it is set, the PEM fields are empty.
struct TestCerts {
  std::string caPem;
  std::string serverCertPem, serverKeyPem;
  std::string expiredServerCertPem;  // the server's key, validity ended in 2020
  std::string clientCertPem, clientKeyPem;
  std::string otherCaPem;  // an unrelated CA
  std::string error;       // set when making the certificates failed
};

// A file that cannot be opened gives an empty string, not an exception.
inline std::string ReadFileText(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline TestCerts MakeTestCerts() {
  TestCerts out;
  // A writable array is needed because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/brontavix-certs-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    out.error = "mkdtemp failed";
    return out;
  }
  const std::filesystem::path dir = tmpl;
  const std::string d = dir.string();
  // The -nodes option leaves the keys unencrypted, so openssl does not stop to ask for a
  // passphrase.
  const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // The order matters: the CA comes first because its key signs the later certificates, and set -e
  // ends the script at the first failing command. Changing directory before the redirect puts
  // log.txt in the temporary directory.
  const std::string script =
      "set -e; cd '" + d +
      "'; exec >log.txt 2>&1;"
      "openssl req -x509" +
      key +
      " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Test CA';"
      "openssl req -x509" +
      key +
      " -keyout other.key -out other.pem -days 2 -subj '/CN=Other';"
      "openssl req" +
      key +
      " -keyout server.key -out server.csr -subj '/CN=node1.test';"
      "printf 'subjectAltName=DNS:node1.test,IP:127.0.0.1\\n"
      "extendedKeyUsage=serverAuth\\n' > server.ext;"
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
      " -extfile server.ext -out server.pem;"
      // The same server, signed by the same CA, with a validity that ended in 2020.
      "printf '[ca]\\ndefault_ca=c\\n[c]\\ndatabase=index.txt\\nnew_certs_dir=.\\n"
      "serial=serial\\ndefault_md=sha256\\npolicy=p\\ncopy_extensions=copy\\n"
      "[p]\\ncommonName=supplied\\n' > ca.cnf; : > index.txt; echo 01 > serial;"
      "openssl req -new -key server.key -out expired.csr -subj '/CN=node1.test'"
      " -addext 'subjectAltName=DNS:node1.test,IP:127.0.0.1';"
      "openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -notext -in expired.csr"
      " -out expired.pem -startdate 20200101000000Z -enddate 20200102000000Z;"
      "openssl req" +
      key +
      " -keyout client.key -out client.csr -subj '/CN=admin';"
      "printf 'extendedKeyUsage=clientAuth\\n' > client.ext;"
      "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
      " -extfile client.ext -out client.pem;";
  // The script is passed inside double quotes, where the outer shell would still act on these four
  // characters. A backslash before each keeps them literal: the \n meant for printf is sent as \\n
  // and arrives as \n again. Single quotes need no escape there.
  const std::string cmd = "/bin/sh -c \"" + [&] {
    std::string esc;
    for (char c : script) {
      if (c == '"' || c == '\\' || c == '$' || c == '`') esc += '\\';
      esc += c;
    }
    return esc;
  }() + "\"";
  // The log has to be read here, before its directory is removed.
  if (std::system(cmd.c_str()) != 0) {
    out.error = "openssl failed: " + ReadFileText(dir / "log.txt");
  } else {
    out.caPem = ReadFileText(dir / "ca.pem");
    out.otherCaPem = ReadFileText(dir / "other.pem");
    out.serverCertPem = ReadFileText(dir / "server.pem");
    out.serverKeyPem = ReadFileText(dir / "server.key");
    out.expiredServerCertPem = ReadFileText(dir / "expired.pem");
    out.clientCertPem = ReadFileText(dir / "client.pem");
    out.clientKeyPem = ReadFileText(dir / "client.key");
  }
  // With an error code, a failed removal does not throw and the certificates are still returned.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return out;
}

}  // namespace brontavix::testing_util
