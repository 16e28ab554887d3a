// The accessibility audit of one screen: axe-core run in the page as it stands, against WCAG 2.1
// A and AA. Serious and critical findings fail the step; every finding of every screen is kept in
// artifacts/axe.json for the report.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import AxeBuilder from '@axe-core/playwright';
import { ensureArtifactsDir } from './system.mjs';

const kTags = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'];
const kBlocking = new Set(['serious', 'critical']);
const kReport = 'axe.json';

export async function auditScreen(page, screen) {
  const result = await new AxeBuilder({ page }).withTags(kTags).analyze();
  const found = result.violations.map((v) => ({
    id: v.id,
    impact: v.impact,
    help: v.help,
    targets: v.nodes.map((n) => n.target.join(' ')).slice(0, 5),
  }));
  const file = path.join(ensureArtifactsDir(), kReport);
  const all = fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, 'utf8')) : {};
  all[screen] = { violations: found, passes: result.passes.length };
  fs.writeFileSync(file, JSON.stringify(all, null, 2) + '\n');
  const blocking = found.filter((v) => kBlocking.has(v.impact));
  assert.deepEqual(blocking, [], `axe on "${screen}": ${JSON.stringify(blocking, null, 2)}`);
}
