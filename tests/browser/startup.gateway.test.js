// The tests of ./startup.test.js again, through the real `kolvi share` gateway (KOLVI_BIN)
// in front of the fixture pages, with the stand-in web app behind it.
process.env.KOLVI_BROWSER_PREVIEW = 'gateway';
await import('./startup.test.js');
