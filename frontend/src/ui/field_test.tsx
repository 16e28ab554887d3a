import { render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import { TextField } from './field';

describe('TextField', () => {
  it('is named by its label alone and hands each edit to onValue', async () => {
    const onValue = vi.fn();
    render(<TextField label="Email" value="" onValue={onValue} error="Enter an email" />);
    const input = screen.getByRole('textbox', { name: 'Email' });
    await userEvent.type(input, 'a');
    expect(onValue).toHaveBeenCalledWith('a');
  });

  it.each([
    ['no note', {}, null, false],
    ['a hint', { hint: 'We never share it' }, 'We never share it', false],
    ['an error over a hint', { hint: 'We never share it', error: 'Enter an email' }, 'Enter an email', true],
  ])('with %s describes the input by it', (_name, note, text, invalid) => {
    render(<TextField label="Email" value="x" onValue={() => undefined} {...note} />);
    const input = screen.getByRole('textbox', { name: 'Email' });
    if (text === null) {
      expect(input).not.toHaveAttribute('aria-describedby');
    } else {
      expect(input).toHaveAccessibleDescription(text);
    }
    expect(input.getAttribute('aria-invalid')).toBe(invalid ? 'true' : null);
    expect(screen.queryAllByRole('alert')).toHaveLength(invalid ? 1 : 0);
  });
});
