// The two fixed extension lists that build editors over the page document:
// the live list (the page editor) and the static list (stored documents
// rendered without an editor, read-only viewers, pin editors).
import { getSchema, mergeAttributes, type AnyExtension, type Editor, type NodeViewRenderer } from '@tiptap/core';
import type { Schema } from '@tiptap/pm/model';
import StarterKit from '@tiptap/starter-kit';
import Link from '@tiptap/extension-link';
import { Placeholder } from '@tiptap/extensions';
import {
  TableRow,
  TableHeader,
  TableCell,
  Chart,
  DayMarker,
  DateSeparator,
  Attachment,
  LocalImage,
  PageRef,
  PinRef,
} from './nodes';
import { PinIdAttr, BlockTitleAttrs, BlockId } from './attrs';
import { SlashCommands, type SlashOptions } from '../slash/extension';
import { isAllowedHref, safeHref } from './links';
import { blockExtensions, type ChartOpenRequest } from '../blocks/extensions';

export type { ChartOpenRequest };

export const DEFAULT_PLACEHOLDER = 'write one thought, then return';
export const CRDT_FIELD = 'richdoc';

export interface NodeViews {
  attachment?: NodeViewRenderer;
  localImage?: NodeViewRenderer;
  pageRef?: NodeViewRenderer;
  pinRef?: NodeViewRenderer;
  chart?: NodeViewRenderer;
}

export interface EditorExtensionOptions {
  /** The page whose stored document is loaded; derived ids need it. */
  pageId?: string | null | (() => string | null);
  placeholder?: string;
  /** The floating chrome (touch insert handle) is on. */
  floatingChrome?: boolean;
  /** When set, the editor is bound to a CRDT document's `richdoc` fragment (`crdtBinding`). */
  collaboration?: { binding: AnyExtension } | null;
  views?: NodeViews;
  mentionCommand?: AnyExtension | null;
  findReplace?: AnyExtension | null;
  slash?: Partial<SlashOptions>;
  onChartOpen?: (request: ChartOpenRequest, editor: Editor) => void;
  /** Appended after everything else. */
  extra?: AnyExtension[];
}

// Typed text like "www.example.org" becomes a link with "http://" in front;
// every href a mark keeps, reads from HTML or writes is checked strictly.
const DOMAIN_LIKE = /^[a-z0-9-]+(\.[a-z0-9-]+)+([/?#:]|$)/i;
const allowTyped = (url: string) => isAllowedHref(url) || (!/^[a-z][a-z0-9+.-]*:/i.test(url.trim()) && DOMAIN_LIKE.test(url.trim()));

const SafeLink = Link.extend({
  parseHTML() {
    return [{ tag: 'a[href]', getAttrs: (el: HTMLElement) => (safeHref(el.getAttribute('href')) === null ? false : null) }];
  },
  renderHTML({ HTMLAttributes }) {
    return ['a', mergeAttributes(this.options.HTMLAttributes, { ...HTMLAttributes, href: safeHref(HTMLAttributes.href) }), 0];
  },
});

const linkExt = () =>
  SafeLink.configure({
    openOnClick: false,
    autolink: true,
    linkOnPaste: true,
    isAllowedUri: (url) => allowTyped(url),
    shouldAutoLink: (url) => allowTyped(url),
  });

function kit(history: boolean, trailing: boolean) {
  return StarterKit.configure({
    heading: { levels: [1, 2, 3] },
    bulletList: false,
    orderedList: false,
    listItem: false,
    codeBlock: false,
    blockquote: false,
    link: false,
    undoRedo: history ? {} : false,
    trailingNode: trailing ? {} : false,
    listKeymap: { listTypes: [{ itemName: 'listItem', wrapperNames: ['list'] }] },
  });
}

export function editorExtensions(options: EditorExtensionOptions = {}): AnyExtension[] {
  const views = options.views ?? {};
  const bound = !!options.collaboration;
  const blocks = blockExtensions({ live: true, floatingChrome: !!options.floatingChrome, onChartOpen: options.onChartOpen });
  const list: (AnyExtension | null | undefined | false)[] = [
    kit(!bound, true),
    blocks.blockquote,
    blocks.table,
    Attachment.configure({ view: views.attachment ?? null }),
    TableRow,
    TableHeader,
    TableCell,
    blocks.list,
    blocks.listItem,
    Placeholder.configure({
      placeholder: ({ node }) =>
        node.type.name === 'heading' ? 'heading' : node.type.name === 'codeBlock' ? '' : (options.placeholder ?? DEFAULT_PLACEHOLDER),
    }),
    SlashCommands.configure(options.slash ?? {}),
    options.mentionCommand,
    PageRef.configure({ view: views.pageRef ?? null }),
    PinRef.configure({ view: views.pinRef ?? null }),
    blocks.recipeBlock,
    blocks.decisionBlock,
    DateSeparator,
    DayMarker,
    blocks.qaBlock,
    blocks.qaPair,
    PinIdAttr,
    BlockId.configure({ assign: true, pageId: options.pageId ?? null }),
    BlockTitleAttrs,
    blocks.title,
    ...blocks.behaviour,
    LocalImage.configure({ view: views.localImage ?? null }),
    Chart.configure({ view: views.chart ?? null }),
    blocks.chart,
    blocks.codeBlock,
    options.findReplace,
    linkExt(),
    options.collaboration?.binding,
    ...(options.extra ?? []),
  ];
  return list.filter((e): e is AnyExtension => !!e);
}

export interface StaticExtensionOptions {
  /** Off for the pin editors. */
  trailingParagraph?: boolean;
  views?: NodeViews;
}

export function staticExtensions(options: StaticExtensionOptions = {}): AnyExtension[] {
  const views = options.views ?? {};
  const blocks = blockExtensions({ live: false, floatingChrome: false });
  const list: (AnyExtension | null)[] = [
    kit(true, options.trailingParagraph ?? true),
    blocks.blockquote,
    blocks.table,
    Attachment.configure({ view: views.attachment ?? null }),
    TableRow,
    TableHeader,
    TableCell,
    blocks.list,
    blocks.listItem,
    PageRef.configure({ view: views.pageRef ?? null }),
    PinRef.configure({ view: views.pinRef ?? null }),
    blocks.recipeBlock,
    blocks.decisionBlock,
    Chart.configure({ view: views.chart ?? null }),
    DateSeparator,
    DayMarker,
    blocks.qaBlock,
    blocks.qaPair,
    PinIdAttr,
    BlockId.configure({ assign: false, pageId: null }),
    BlockTitleAttrs,
    LocalImage.configure({ view: views.localImage ?? null }),
    blocks.codeBlock,
    linkExt(),
  ];
  return list.filter((e): e is AnyExtension => !!e);
}

let cachedSchema: Schema | null = null;

/** The page document's schema (the same for both lists); needs no DOM. */
export function editorSchema(): Schema {
  cachedSchema ??= getSchema(staticExtensions());
  return cachedSchema;
}

export { loadDoc } from './attrs';
