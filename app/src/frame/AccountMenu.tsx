// The account menu: who is signed in, sign-in and sign-up, sign-out.
export function AccountMenu() {
  return (
    <div className="account-menu" data-testid="account-menu">
      <a href="/login">Sign in</a> <a href="/signup">Sign up</a>
    </div>
  );
}
