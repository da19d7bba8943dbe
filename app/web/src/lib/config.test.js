import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { DOWNLOAD_HOST } from './config.js';

describe('build settings', () => {
  it('the privacy text names the host the shell fetches the manifest from', () => {
    const cmake = readFileSync(new URL('../../../shell/CMakeLists.txt', import.meta.url), 'utf8');
    const base = cmake.match(/set\(QV_DOWNLOAD_BASE\s+"([^"]+)"/);
    expect(base).not.toBeNull();
    expect(new URL(base[1]).host).toBe(DOWNLOAD_HOST);
  });
});
