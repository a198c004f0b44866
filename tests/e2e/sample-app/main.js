// Starts the sample app: node tests/e2e/sample-app/main.js [port]. Prints the port it listens on.
import { startSampleApp } from './index.js';

const app = await startSampleApp({ port: Number(process.argv[2] ?? 0) });
console.log(app.port);
