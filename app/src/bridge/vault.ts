// Markdown-folder and watched-folder passes (folder work fills this in).

export interface MarkdownFolderPassInput {
  hydrated: string[];
  deleted: string[];
  inventoryCompared: boolean;
}

export async function runMarkdownFolderPass(_input: MarkdownFolderPassInput): Promise<string | null> {
  return null;
}
