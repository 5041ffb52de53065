// node validate.js VALIDATOR_FOLDER URL
// Validates the OpenAPI description at URL (every document it refers to fetched from
// there too) and prints {"valid": true, "files": [every document read]} or
// {"valid": false, "error": "..."}.
const path = require("path");
const SwaggerParser = require(path.join(process.argv[2], "node_modules", "@apidevtools", "swagger-parser"));

(async () => {
  const parser = new SwaggerParser();
  try {
    await parser.validate(process.argv[3]);
    console.log(JSON.stringify({ valid: true, files: parser.$refs.paths() }));
  } catch (error) {
    console.log(JSON.stringify({ valid: false, error: String(error.message || error) }));
    process.exitCode = 1;
  }
})();
