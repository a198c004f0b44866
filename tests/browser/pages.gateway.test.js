// The tests of ./pages.test.js again, through the real `kolvi share` gateway (KOLVI_BIN).
process.env.KOLVI_BROWSER_PREVIEW = 'gateway';
await import('./pages.test.js');
