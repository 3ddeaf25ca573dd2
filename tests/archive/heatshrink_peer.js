// Independent heatshrink peer for the tests: encodes with node-heatshrink and
// decodes with heatshrink-ts, for every window/lookahead pair at once.
//
//   node heatshrink_peer.js encode INPUT OUTDIR [W] -> OUTDIR/W_L.hs (every W, or one)
//   node heatshrink_peer.js decode INDIR            -> INDIR/W_L.out for each W_L.hs
'use strict';
const fs = require('fs');
const path = require('path');

const [mode, a, b, only] = process.argv.slice(2);
function decode(stream, w, l) {
    const { HeatshrinkDecoder } = require('heatshrink-ts');
    const decoder = new HeatshrinkDecoder(w, l, 256);
    decoder.process(new Uint8Array(stream));
    return Buffer.from(decoder.getOutput());
}

if (mode === 'encode') {
    const hs = require('node-heatshrink');
    const input = fs.readFileSync(a);
    fs.mkdirSync(b, { recursive: true });
    for (let w = 4; w <= 15; w++) {
        if (only !== undefined && w !== Number(only)) continue;
        for (let l = 3; l < w; l++) {
            const stream = hs.encodeSync(input, w, l);
            // The two packages agree on every stream; a disagreement is the
            // peer's fault, not the code under test.
            if (!decode(stream, w, l).equals(input)) {
                process.stderr.write(`node-heatshrink gave a bad stream for ${w}/${l} (${stream.length} bytes)\n`);
                process.exit(3);
            }
            fs.writeFileSync(path.join(b, `${w}_${l}.hs`), stream);
        }
    }
} else if (mode === 'decode') {
    for (const name of fs.readdirSync(a)) {
        const m = /^(\d+)_(\d+)\.hs$/.exec(name);
        if (!m) continue;
        const out = decode(fs.readFileSync(path.join(a, name)), Number(m[1]), Number(m[2]));
        fs.writeFileSync(path.join(a, `${m[1]}_${m[2]}.out`), out);
    }
} else {
    process.stderr.write('usage: heatshrink_peer.js encode INPUT OUTDIR | decode DIR\n');
    process.exit(2);
}
