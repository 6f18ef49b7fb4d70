// Starts the server program given as the first argument, fetches its Swagger document over
// 127.0.0.1 and validates it with @apidevtools/swagger-parser. Exit status 0 when valid.
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import path from "node:path";

const require = createRequire(path.join(process.cwd(), "package.json"));
const SwaggerParser = require("@apidevtools/swagger-parser");

const child = spawn(process.argv[2], [], { stdio: ["pipe", "pipe", "inherit"] });
const deadline = setTimeout(() => {
  console.error("timed out");
  child.kill();
  process.exit(1);
}, 30000);

const port = await new Promise((resolve, reject) => {
  let text = "";
  child.stdout.on("data", (chunk) => {
    text += chunk;
    if (text.includes("\n")) resolve(text.trim());
  });
  child.on("exit", (code) => reject(new Error(`server exited with ${code}`)));
});

let failed = false;
try {
  const response = await fetch(`http://127.0.0.1:${port}/v1/swagger/doc.json`);
  const doc = await response.json();
  const api = await SwaggerParser.validate(doc);
  const paths = Object.keys(api.paths).sort().join(",");
  const want = "/entries,/entries/range/index,/entries/range/time,/health,/ping,/raw-store";
  if (paths !== want) throw new Error(`paths ${paths}, want ${want}`);
  console.log(`valid: ${api.info.title} ${api.info.version}, host ${api.host}`);
} catch (err) {
  console.error(`invalid: ${err.message}`);
  failed = true;
}
child.stdin.end();
clearTimeout(deadline);
process.exitCode = failed ? 1 : 0;
