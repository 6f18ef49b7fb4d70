// The Swagger 2.0 document: the fixed paths and definitions, and the parts set at start-up.
#include "docs/docs.h"

#include <string_view>

#include "common/entry.h"

namespace vek::docs {
namespace {

// Fixed text: the description of the key query parameter
constexpr std::string_view kKeyDescription =
    "Entry key to match against val. Keys that can be matched: time, hours_since_start, "
    "cluster_name, cluster_generation, cluster_stable, node_count, level, master_objects, "
    "unique_data_bytes.";

// Fixed text: the document's paths, definitions and descriptions
// Everything after "schemes": paths and definitions. KEY_DESCRIPTION is replaced below.
constexpr std::string_view kBody = R"JSON(
"paths":{
"/entries":{"get":{"summary":"Get all entries","description":"Returns every stored entry, oldest first, optionally only those whose key matches val.","produces":["application/json"],"parameters":[
 {"name":"key","in":"query","type":"string","required":false,"description":KEY_DESCRIPTION},
 {"name":"val","in":"query","type":"string","required":false,"description":"Value the key must equal."}],
 "responses":{"200":{"description":"OK","schema":{"$ref":"#/definitions/EntriesResponse"}},"400":{"description":"Bad Request","schema":{"$ref":"#/definitions/BadRequestResponse"}},"500":{"description":"Internal Server Error","schema":{"$ref":"#/definitions/BadRequestResponse"}}}}},
"/entries/range/index":{"get":{"summary":"Get entries by index range","description":"Returns the entries whose index lies between start and end (inclusive; the first stored entry has index 0), optionally only those whose key matches val.","produces":["application/json"],"parameters":[
 {"name":"start","in":"query","type":"integer","format":"int64","minimum":0,"default":0,"required":false,"description":"First index wanted."},
 {"name":"end","in":"query","type":"integer","format":"int64","maximum":9223372036854775807,"default":9223372036854775807,"required":false,"description":"Last index wanted."},
 {"name":"key","in":"query","type":"string","required":false,"description":KEY_DESCRIPTION},
 {"name":"val","in":"query","type":"string","required":false,"description":"Value the key must equal."}],
 "responses":{"200":{"description":"OK","schema":{"$ref":"#/definitions/EntriesResponse"}},"400":{"description":"Bad Request","schema":{"$ref":"#/definitions/BadRequestResponse"}},"500":{"description":"Internal Server Error","schema":{"$ref":"#/definitions/BadRequestResponse"}}}}},
"/entries/range/time":{"get":{"summary":"Get entries by time range","description":"Returns the entries measured between start and end (inclusive), optionally only those whose key matches val.","produces":["application/json"],"parameters":[
 {"name":"start","in":"query","type":"string","format":"date-time","default":"1970-01-01T12:00:00Z","required":false,"description":"Earliest time wanted, RFC 3339 with optional fractional seconds."},
 {"name":"end","in":"query","type":"string","format":"date-time","default":"3000-01-01T12:00:00Z","required":false,"description":"Latest time wanted, RFC 3339 with optional fractional seconds."},
 {"name":"key","in":"query","type":"string","required":false,"description":KEY_DESCRIPTION},
 {"name":"val","in":"query","type":"string","required":false,"description":"Value the key must equal."}],
 "responses":{"200":{"description":"OK","schema":{"$ref":"#/definitions/EntriesResponse"}},"400":{"description":"Bad Request","schema":{"$ref":"#/definitions/BadRequestResponse"}},"500":{"description":"Internal Server Error","schema":{"$ref":"#/definitions/BadRequestResponse"}}}}},
"/health":{"get":{"summary":"Get the agent's health","description":"Returns the hours since the agent started and the measurements missed since the last successful one and since the start.","produces":["application/json"],
 "responses":{"200":{"description":"OK","schema":{"$ref":"#/definitions/HealthResponse"}}}}},
"/ping":{"get":{"summary":"Liveness probe","description":"Answers with the text ping.","produces":["text/plain"],
 "responses":{"200":{"description":"OK","schema":{"type":"string"}}}}},
"/raw-store":{"get":{"summary":"Download the raw store","description":"Returns the store file as it is stored (encrypted lines) as a download.","produces":["application/octet-stream"],
 "responses":{"200":{"description":"OK","schema":{"type":"file"}},"500":{"description":"Internal Server Error","schema":{"$ref":"#/definitions/BadRequestResponse"}}}}}
},
"definitions":{
"BadRequestResponse":{"type":"object","properties":{"error":{"type":"string","description":"Why the request failed."}}},
"EntriesResponse":{"type":"object","properties":{
 "count":{"type":"integer","minimum":0,"description":"Number of entries returned."},
 "entries":{"type":"array","description":"The entries, oldest first.","items":{"$ref":"#/definitions/Entry"}}}},
"Entry":{"type":"object","properties":{
 "time":{"type":"string","format":"date-time","description":"When the measurement was taken.","example":"2021-07-02T15:26:29.094932906-07:00"},
 "hours_since_start":{"type":"integer","format":"int64","minimum":0,"description":"Whole hours the agent had been running when the entry was made.","example":152},
 "cluster_name":{"type":"string","description":"Cluster name as the cluster reports it.","example":"brontavix-west-1"},
 "cluster_generation":{"type":"integer","format":"int64","minimum":-1,"description":"Cluster generation; -1 when it was not obtained.","example":11},
 "cluster_stable":{"type":"boolean","description":"Whether the cluster was stable over the measurement.","example":true},
 "node_count":{"type":"integer","format":"int64","minimum":-1,"description":"Number of nodes seen.","example":3},
 "level":{"type":"string","enum":["info","error"],"description":"error when the measurement recorded errors.","example":"info"},
 "master_objects":{"type":"integer","format":"int64","minimum":-1,"description":"Master objects of the whole cluster.","example":99879},
 "unique_data_bytes":{"type":"integer","format":"int64","minimum":-1,"description":"Unique data bytes of the whole cluster.","example":349576},
 "namespaces":{"type":"object","description":"Figures per namespace.","additionalProperties":{"$ref":"#/definitions/NamespaceEntry"}},
 "errors":{"type":"array","description":"The text of every error met while measuring.","items":{"type":"string"}}}},
"NamespaceEntry":{"type":"object","properties":{
 "master_objects":{"type":"integer","format":"int64","minimum":-1,"description":"Master objects of this namespace.","example":99879},
 "unique_data_bytes":{"type":"integer","format":"int64","minimum":-1,"description":"Unique data bytes of this namespace.","example":349576}}},
"HealthResponse":{"type":"object","properties":{
 "hours_since_start":{"type":"integer","minimum":0,"description":"Whole hours since the agent process started."},
 "recent_missed_since_start":{"type":"integer","minimum":0,"description":"Measurements failed since the last successful one."},
 "total_missed_since_start":{"type":"integer","minimum":0,"description":"Measurements failed since the process started."}}}
}})JSON";

// Writes the value together with its surrounding quotes, which is why the literals in
// SwaggerDocument stop right after each key's colon and why the marker in kBody stands without
// quotes.
void appendString(std::string& out, std::string_view text) { common::AppendJsonString(out, text); }

}  // namespace

// Fixed text: the document's keys
std::string SwaggerDocument(const SwaggerInfo& info) {
  // The document is put together as text in one pass: the info object, host, base path and schemes
  // first, then kBody. The brace opened here is not closed in the code below; the last brace of
  // kBody closes it, so the head and kBody must be changed together to keep the JSON balanced.
  std::string out = R"({"swagger":"2.0","info":{"description":)";
  appendString(out, info.description);
  // Each literal from here on begins with the comma that separates it from the value just written,
  // so a new field needs its own leading comma.
  out += ",\"title\":";
  appendString(out, info.title);
  out += ",\"contact\":{},\"version\":";
  appendString(out, info.version);
  // The brace closes the info object; host, basePath and schemes are members of the document
  // itself.
  out += "},\"host\":";
  // The host has no default in SwaggerInfo, so a caller that leaves it unset gets an empty string
  // here, not a missing key.
  appendString(out, info.host);
  out += ",\"basePath\":";
  appendString(out, info.basePath);
  out += ",\"schemes\":[";
  // With "http" and "https" this yields "http","https" between the brackets; with no schemes the
  // loop does not run and the array is empty.
  for (std::size_t i = 0; i < info.schemes.size(); ++i) {
    if (i > 0) out.push_back(',');
    appendString(out, info.schemes[i]);
  }
  // The trailing comma is needed because kBody goes straight on with the "paths" key.
  out += "],";
  // The description is turned into a JSON string once, before the loop, since the same text is
  // inserted for each of the three key parameters in kBody.
  std::string keyDescription;
  appendString(keyDescription, kKeyDescription);
  // The body is written with line breaks for reading; the document is sent compact.
  constexpr std::string_view kMarker = "KEY_DESCRIPTION";
  // The header has no increment because the step varies: 15 characters for the marker, one for an
  // ordinary character, and a line break together with the indentation after it. Each branch must
  // move i forward, or the loop would not end.
  for (std::size_t i = 0; i < kBody.size();) {
    // The marker is looked for at every position of kBody, inside JSON strings too, so the word
    // must not appear there in any other role. Only kBody is scanned: the same word in a title or
    // host from info, or in the inserted description, is left as it is.
    if (kBody.substr(i).starts_with(kMarker)) {
      // The inserted text brings its own quotes, so "description":KEY_DESCRIPTION becomes a key
      // followed by a proper JSON string.
      out += keyDescription;
      i += kMarker.size();
    } else {
      // A line break is dropped along with the spaces directly after it. For a bracket, a line
      // break, one space and {"name", i moves from the break onto the space, the shared increment
      // below moves it to the brace, and the output reads [{"name". Tabs are not skipped, so kBody
      // has to be indented with spaces. A description must not be wrapped over two lines either,
      // as its words would be joined without a gap.
      if (kBody[i] == '\n') {
        while (i + 1 < kBody.size() && kBody[i + 1] == ' ') ++i;
      } else {
        // Spaces that do not follow a line break come through here unchanged, which keeps the
        // wording of the descriptions intact.
        out.push_back(kBody[i]);
      }
      // Steps over the character just copied or, after a line break, over the last character
      // skipped: the final space of the indentation, or the break itself when the next line is not
      // indented.
      ++i;
    }
  }
  return out;
}

}  // namespace vek::docs
