export function LibraryPage() {
  return (
    <div className="page library-page" data-testid="library-page">
      <h1>Library</h1>
    </div>
  );
}
