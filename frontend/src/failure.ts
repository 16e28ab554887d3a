// Turns a failed bridge call into display text: the error's message, the failure's own text
// when it is not an error object, or the caller's fallback when there is none.
export function failureText(failure: unknown, fallback: string): string {
  let text = '';
  if (failure instanceof Error) {
    text = failure.message;
  } else if (typeof failure === 'string') {
    text = failure;
  } else if (
    failure !== null &&
    typeof failure === 'object' &&
    typeof (failure as { message?: unknown }).message === 'string'
  ) {
    text = (failure as { message: string }).message;
  } else if (typeof failure === 'number' || typeof failure === 'boolean') {
    text = String(failure);
  }
  return text !== '' ? text : fallback;
}
