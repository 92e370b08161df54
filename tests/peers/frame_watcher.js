// Reads the RSV1 (per-message compression) bit of each data frame a peer
// sends, from the raw TCP bytes, since ws does not expose it.
'use strict';

class FrameWatcher {
  constructor() {
    this.buf = Buffer.alloc(0);
    this.need = 0; // payload bytes still to skip
    this.compressed = [];
  }
  feed(chunk) {
    this.buf = this.buf.length ? Buffer.concat([this.buf, chunk]) : chunk;
    for (;;) {
      if (this.need > 0) {
        const n = Math.min(this.need, this.buf.length);
        this.need -= n;
        this.buf = this.buf.subarray(n);
        if (this.need > 0) return;
      }
      if (this.buf.length < 2) return;
      const b0 = this.buf[0];
      const b1 = this.buf[1];
      let len = b1 & 0x7f;
      let off = 2;
      if (len === 126) {
        if (this.buf.length < 4) return;
        len = this.buf.readUInt16BE(2);
        off = 4;
      } else if (len === 127) {
        if (this.buf.length < 10) return;
        len = Number(this.buf.readBigUInt64BE(2));
        off = 10;
      }
      if (b1 & 0x80) off += 4;
      if (this.buf.length < off) return;
      const opcode = b0 & 0x0f;
      if (opcode === 1 || opcode === 2) this.compressed.push((b0 & 0x40) !== 0);
      this.buf = this.buf.subarray(off);
      this.need = len;
    }
  }
}

module.exports = { FrameWatcher };
