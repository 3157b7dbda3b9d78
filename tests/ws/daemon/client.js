// WebSocket test client on Node's ws, driven line by line on standard input; one answer line
// per command on standard output. Payloads are hex.
//   open ID PROTO|- [small]    -> opened ID PROTO|-        (or error ID TEXT; "small": small
//                                 segments and window where the client can ask for them)
//   send ID HEX                -> sent ID                  (one binary message)
//   burst ID HEX...            -> sent ID                  (several messages, one TCP write)
//   recv ID MS                 -> msg ID HEX | closed ID CODE | timeout ID
//   recvn ID N STRIP MS        -> data ID SIZES HEX        (messages until N stream bytes,
//                                 STRIP prefix bytes cut from each; SIZES: comma list)
//                                 (badprefix ID K: message K's stripped bytes not all zero)
//   pause ID / resume ID       -> paused ID / resumed ID   (stop and restart reading the socket)
//   wait_closed ID MS          -> closed ID CODE | timeout ID   (messages are dropped)
//   close ID                   -> closed ID CODE
'use strict';
const WebSocket = require('ws');
const readline = require('readline');

const url = process.env.VQ_WS_URL || 'ws://127.0.0.1:34543';
const conns = new Map();

function out(line) { process.stdout.write(line + '\n'); }

function hex(buf) { return Buffer.from(buf).toString('hex'); }

function conn(id) {
    const c = conns.get(id);
    if (!c) throw new Error('no connection ' + id);
    return c;
}

// Resolves with the next event of c: {msg: Buffer} or {closed: code}; null after ms.
function next(c, ms) {
    if (c.events.length) return Promise.resolve(c.events.shift());
    return new Promise((resolve) => {
        const timer = setTimeout(() => { c.waiter = null; resolve(null); }, ms);
        c.waiter = (ev) => { clearTimeout(timer); c.waiter = null; resolve(ev); };
    });
}

function push(c, ev) {
    if (c.waiter) c.waiter(ev); else c.events.push(ev);
}

async function open(id, proto) {
    const ws = proto === '-' ? new WebSocket(url) : new WebSocket(url, proto);
    ws.binaryType = 'nodebuffer';
    const c = { ws, events: [], waiter: null };
    conns.set(id, c);
    ws.on('message', (data) => push(c, { msg: data }));
    ws.on('close', (code) => push(c, { closed: code }));
    ws.on('error', () => {});
    return new Promise((resolve) => {
        ws.once('open', () => resolve(`opened ${id} ${ws.protocol || '-'}`));
        ws.once('unexpected-response', () => resolve(`error ${id} unexpected-response`));
        ws.once('error', (e) => resolve(`error ${id} ${String(e.message).replace(/\s+/g, '_')}`));
    });
}

function sendOne(ws, data) {
    return new Promise((resolve, reject) =>
        ws.send(data, { binary: true }, (e) => (e ? reject(e) : resolve())));
}

async function handle(words) {
    const [cmd, id] = words;
    switch (cmd) {
    case 'open': return open(id, words[2]);
    case 'send':
        await sendOne(conn(id).ws, Buffer.from(words[2] || '', 'hex'));
        return `sent ${id}`;
    case 'burst': {
        // Corked: every frame leaves in one write of the socket.
        const ws = conn(id).ws;
        ws._socket.cork();
        const done = words.slice(2).map((h) => sendOne(ws, Buffer.from(h, 'hex')));
        process.nextTick(() => ws._socket.uncork());
        await Promise.all(done);
        return `sent ${id}`;
    }
    case 'recv': {
        const ev = await next(conn(id), Number(words[2]));
        if (!ev) return `timeout ${id}`;
        return ev.msg ? `msg ${id} ${hex(ev.msg)}` : `closed ${id} ${ev.closed}`;
    }
    case 'recvn': {
        const want = Number(words[2]), strip = Number(words[3]), ms = Number(words[4]);
        const c = conn(id), sizes = [], parts = [];
        let got = 0;
        const deadline = Date.now() + ms;
        while (got < want) {
            const ev = await next(c, Math.max(0, deadline - Date.now()));
            if (!ev) return `timeout ${id} ${got}`;
            if (!ev.msg) return `closed ${id} ${ev.closed}`;
            if (ev.msg.subarray(0, strip).some((b) => b !== 0)) return `badprefix ${id} ${sizes.length}`;
            sizes.push(ev.msg.length);
            parts.push(ev.msg.subarray(strip));
            got += ev.msg.length - strip;
        }
        return `data ${id} ${sizes.join(',')} ${hex(Buffer.concat(parts))}`;
    }
    case 'pause':
        conn(id).ws._socket.pause();
        return `paused ${id}`;
    case 'resume':
        conn(id).ws._socket.resume();
        return `resumed ${id}`;
    case 'wait_closed': {
        const c = conn(id), deadline = Date.now() + Number(words[2]);
        for (;;) {
            const ev = await next(c, Math.max(0, deadline - Date.now()));
            if (!ev) return `timeout ${id}`;
            if (!ev.msg) return `closed ${id} ${ev.closed}`;
        }
    }
    case 'close': {
        const c = conn(id);
        c.ws.close();
        for (;;) {
            const ev = await next(c, 10000);
            if (!ev) return `timeout ${id}`;
            if (!ev.msg) return `closed ${id} ${ev.closed}`;
        }
    }
    default: return `error ${id || '-'} unknown-command`;
    }
}

const rl = readline.createInterface({ input: process.stdin });
let chain = Promise.resolve();
rl.on('line', (line) => {
    const words = line.trim().split(/\s+/);
    chain = chain.then(() => handle(words)).then(out, (e) =>
        out(`error ${words[1] || '-'} ${String(e.message).replace(/\s+/g, '_')}`));
});
rl.on('close', () => chain.then(() => {
    for (const c of conns.values()) c.ws.terminate();
    process.exit(0);
}));
