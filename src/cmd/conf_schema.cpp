/*
 * Supplies the rules a configuration file is checked against, as one JSON Schema text. The section
 * shapes sit under "definitions" and are referenced twice, by fixed name and by prefix pattern, so
 * "cluster" and "cluster_east" obey the same rules and a new key is added in one place. Inside a
 * section an unlisted key is a violation, while at the top level a name such as "clusters" matches
 * nothing and passes unchecked.
 */
#include "cmd/conf_schema.h"

namespace vek::cmd {

// The section patterns are plain prefixes: the validator runs them with std::regex, whose
// ".*" recurses once per character, so "^cluster_.*$" would let one long key exhaust the stack.
std::string_view ConfigSchema() {
  // Fixed text: the configuration file's keys
  static constexpr std::string_view kSchema = R"json({
  "$schema": "http://json-schema.org/draft-04/schema#",
  "type": "object",
  "definitions": {
    "cluster": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "host": {"type": "string"},
        "services-alternate": {"type": "boolean"},
        "port": {"type": "integer"},
        "user": {"type": "string"},
        "password": {"type": "string"},
        "auth": {"type": "string"},
        "tls-enable": {"type": "boolean"},
        "tls-name": {"type": "string"},
        "tls-cipher-suite": {"type": "string"},
        "tls-crl-check": {"type": "boolean"},
        "tls-crl-check-all": {"type": "boolean"},
        "tls-keyfile": {"type": "string"},
        "tls-keyfile-password": {"type": "string"},
        "tls-cafile": {"type": "string"},
        "tls-capath": {"type": "string"},
        "tls-certfile": {"type": "string"},
        "tls-cert-blacklist": {"type": "string"},
        "tls-protocols": {"type": "string"}
      }
    },
    "vek": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "agent-port": {"type": "integer"},
        "store-file": {"type": "string"},
        "agent-address": {"type": "string"},
        "web-config-file": {"type": "string"}
      }
    },
    "include": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "file": {"type": "string"},
        "directory": {"type": "string"}
      }
    }
  },
  "properties": {
    "cluster": {"$ref": "#/definitions/cluster"},
    "vek": {"$ref": "#/definitions/vek"},
    "include": {"$ref": "#/definitions/include"}
  },
  "patternProperties": {
    "^cluster_": {"$ref": "#/definitions/cluster"},
    "^vek_": {"$ref": "#/definitions/vek"}
  },
  "additionalProperties": true
})json";
  // The view points into a string literal, so it stays valid for the whole run. "integer" sets no
  // range: a port of 70000 passes here, while a quoted "3000" does not.
  return kSchema;
}

}  // namespace vek::cmd
