// The bridge's modules import one another without a circle: a sign-in
// change is announced (signInGeneration) rather than the session reaching
// into the caches that need it.
import { describe, expect, it } from 'vitest';
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const folder = dirname(fileURLToPath(import.meta.url));

// Module name -> the bridge modules it imports (type-only imports left out:
// they vanish from the built code).
function importGraph(): Map<string, string[]> {
  const graph = new Map<string, string[]>();
  for (const file of readdirSync(folder)) {
    if (!file.endsWith('.ts') || file.endsWith('.test.ts')) continue;
    const source = readFileSync(join(folder, file), 'utf8');
    const imported = [...source.matchAll(/^(?:import|export)\s+(?!type\s)[^;]*?from\s+'\.\/([\w]+)'/gms)].map((m) => m[1]);
    graph.set(file.replace(/\.ts$/, ''), imported);
  }
  return graph;
}

function findCircle(graph: Map<string, string[]>): string[] | null {
  const done = new Set<string>();
  const path: string[] = [];
  const visit = (name: string): string[] | null => {
    const at = path.indexOf(name);
    if (at >= 0) return [...path.slice(at), name];
    if (done.has(name)) return null;
    path.push(name);
    for (const next of graph.get(name) ?? []) {
      const circle = visit(next);
      if (circle) return circle;
    }
    path.pop();
    done.add(name);
    return null;
  };
  for (const name of graph.keys()) {
    const circle = visit(name);
    if (circle) return circle;
  }
  return null;
}

describe('bridge imports', () => {
  it('form no circle', () => {
    const graph = importGraph();
    expect(graph.get('session')).toBeDefined();
    expect(findCircle(graph)).toBeNull();
  });

  it('the finder sees a circle when there is one', () => {
    expect(findCircle(new Map([['a', ['b']], ['b', ['c']], ['c', ['a']]]))).toEqual(['a', 'b', 'c', 'a']);
  });
});
