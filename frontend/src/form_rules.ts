// What a form field needs before it is sent, as the sentence shown under it ('' when it is fine).
// The same rules the command line applies where it has them (phone digits), so both refuse alike.

const kEnterEmail = 'Enter your email.';
const kEmailShape = 'Enter a whole email address, like name@example.com.';
const kEnterPassword = 'Enter your password.';
const kPhoneShape = 'Use 4 to 20 digits, with spaces, + at the start, - ( ) . allowed.';

// One @, something before it, and a domain with a dot that neither starts nor ends it.
const kEmailPattern = /^[^\s@]+@[^\s@.]+(\.[^\s@.]+)+$/;
const kPhoneChars = /^\+?[0-9 ()\-.]*$/;

export function emailProblem(email: string): string {
  const e = email.trim();
  if (e === '') return kEnterEmail;
  return kEmailPattern.test(e) ? '' : kEmailShape;
}

export function passwordProblem(password: string): string {
  return password === '' ? kEnterPassword : '';
}

export function phoneProblem(phone: string): string {
  const p = phone.trim();
  if (p === '') return '';
  const digits = p.replace(/[^0-9]/g, '').length;
  return kPhoneChars.test(p) && digits >= 4 && digits <= 20 ? '' : kPhoneShape;
}
