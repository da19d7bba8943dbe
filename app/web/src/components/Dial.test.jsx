import { cleanup, render } from '@testing-library/preact';
import { afterEach, describe, expect, it } from 'vitest';
import { GB } from '../testing/fixtures.js';
import { Dial } from './Dial.jsx';

afterEach(cleanup);

function draw(props) {
  const { container } = render(<Dial {...props} />);
  const svg = container.querySelector('svg');
  return {
    svg,
    texts: [...svg.querySelectorAll('text')].map((t) => t.textContent),
    part: (name) => svg.querySelector(`[data-part="${name}"]`),
  };
}

describe('Dial', () => {
  it('shows free, total and the free space after the plan, and names itself for assistive tools', () => {
    const { svg, texts, part } = draw({ total: 500 * GB, free: 12_340_000_000, plan: 20 * GB });
    expect(texts).toEqual(['12.3 GB', 'free of 500 GB', '32.3 GB after the plan']);
    expect(svg.getAttribute('role')).toBe('img');
    expect(svg.getAttribute('aria-label')).toBe('12.3 GB free of 500 GB');
    expect(svg.getAttribute('width')).toBe('300');
    expect(part('plan').getAttribute('stroke-dasharray')).toBe('3 3');
    expect(part('used')).not.toBeNull();
    expect(part('free')).not.toBeNull();
    expect(svg.querySelectorAll('line')).toHaveLength(60);
  });

  it('without a plan draws neither the dashed part nor the third text', () => {
    const { texts, part } = draw({ total: 500 * GB, free: 100 * GB, plan: 0 });
    expect(texts).toEqual(['100 GB', 'free of 500 GB']);
    expect(part('plan')).toBeNull();
  });

  it('with a total of 0 fills the ring with free space', () => {
    const { texts, part } = draw({ total: 0, free: 0, plan: 0 });
    expect(texts).toEqual(['0.0 GB', 'free of 0.0 GB']);
    expect(part('used')).toBeNull();
    expect(part('free').getAttribute('d')).toBe('M150 32A118 118 0 1 1 150 268A118 118 0 1 1 150 32');
  });

  it('a plan above the used space is drawn as the used space, leaving no used ring', () => {
    const { part } = draw({ total: 100 * GB, free: 80 * GB, plan: 50 * GB });
    expect(part('used')).toBeNull();
    expect(part('plan').getAttribute('d')).toBe('M150 32A118 118 0 0 1 262.225 113.536');
  });

  it('in fill mode takes its size from the stylesheet', () => {
    const { svg } = draw({ total: 1, free: 1, plan: 0, size: 120, fill: true });
    expect(svg.getAttribute('class')).toBe('dialsvg');
    expect(svg.hasAttribute('width')).toBe(false);
    const fixed = draw({ total: 1, free: 1, plan: 0, size: 120 }).svg;
    expect(fixed.getAttribute('width')).toBe('120');
  });
});
