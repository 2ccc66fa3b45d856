import { describe, expect, it } from 'vitest';
import { parse as parseYaml } from 'yaml';
import { frontMatter, Literal, scalar } from './frontmatter';

const yamlOf = (text: string) => parseYaml(text.replace(/^---\n/, '').replace(/---\n\n$/, '')) as unknown;

describe('front-matter strings', () => {
  it.each([
    // written plain
    ['plain words', 'fix the bug', 'fix the bug'],
    ['a date', '2026-03-02', '2026-03-02'],
    ['a stamp', '2026-03-02T08:15:00.000+00:00', '2026-03-02T08:15:00.000+00:00'],
    ['a colon without space', 'a:b', 'a:b'],
    ['a hash without space before', 'issue#12', 'issue#12'],
    ['a path of names', 'Work › Life', 'Work › Life'],
    ['a version', '0.8.3', '0.8.3'],
    ['emoji', 'ship it 🚀', 'ship it 🚀'],
    // quoted by the writer's base rule
    ['empty', '', '""'],
    ['leading space', ' x', '" x"'],
    ['trailing space', 'x ', '"x "'],
    ['leading dash', '- item', '"- item"'],
    ['leading quote', '"quoted"', '"\\"quoted\\""'],
    ['leading bracket', '[a]', '"[a]"'],
    ['colon and space', 'key: value', '"key: value"'],
    ['true', 'true', '"true"'],
    ['an integer', '42', '"42"'],
    ['a negative fraction', '-1.5', '"-1.5"'],
    ['a newline', 'a\nb', '"a\\nb"'],
    ['a backslash with a newline', 'a\\\nb', '"a\\\\\\nb"'],
    // what a YAML 1.2 reader would otherwise read as something else
    ['a comment after white space', 'fix bug #12', '"fix bug #12"'],
    ['a trailing colon', 'note:', '"note:"'],
    ['True in any case', 'True', '"True"'],
    ['NULL', 'NULL', '"NULL"'],
    ['yes', 'Yes', '"Yes"'],
    ['no', 'NO', '"NO"'],
    ['tilde', '~', '"~"'],
    ['an exponent', '1e3', '"1e3"'],
    ['a plus sign', '+5', '"+5"'],
    ['a leading point', '.5', '".5"'],
    ['hex', '0x1F', '"0x1F"'],
    ['octal', '0o17', '"0o17"'],
    ['infinity', '.inf', '".inf"'],
    ['minus infinity', '-.Inf', '"-.Inf"'],
    ['not a number', '.NaN', '".NaN"'],
    ['a tab', 'a\tb', '"a\\tb"'],
    ['a control character', 'bell\u0007', '"bell\\u0007"'],
    ['a carriage return', 'a\rb', '"a\\rb"'],
    ['a line separator', 'a\u2028b', '"a\\u2028b"'],
  ])('%s', (_name, value, written) => {
    expect(scalar(value)).toBe(written);
    expect(parseYaml(`k: ${written}`)).toStrictEqual({ k: value });
  });
});

describe('front-matter blocks', () => {
  it.each([
    ['one line', 'note', 'k: |\n  note'],
    ['empty lines stay empty', 'a\n\nb', 'k: |\n  a\n\n  b'],
    ['a first line with leading spaces', '  indented\nnext', 'k: |2\n    indented\n  next'],
    ['a line that looks like YAML', 'key: value\n- item\n# heading\n---', 'k: |\n  key: value\n  - item\n  # heading\n  ---'],
  ])('literal: %s', (_name, text, written) => {
    const fm = frontMatter({ k: new Literal(text) });
    expect(fm).toBe(`---\n${written}\n---\n\n`);
    expect(yamlOf(fm)).toStrictEqual({ k: text + '\n' });
  });

  it('a text a literal block cannot hold is quoted instead', () => {
    const text = 'carriage\r\nreturn \u0001';
    const fm = frontMatter({ k: new Literal(text) });
    expect(fm).toBe('---\nk: "carriage\\r\\nreturn \\u0001\\n"\n---\n\n');
    expect(yamlOf(fm)).toStrictEqual({ k: text + '\n' });
  });

  it('lists, objects and null fields', () => {
    const fm = frontMatter({
      a: 1,
      gone: null,
      never: undefined,
      flag: false,
      empty: [],
      list: [{ id: 'x', skip: null, n: 0, body: new Literal('l1\nl2') }, {}, 'plain', 'needs: quotes'],
      nested: { inner: 'v', deeper: { z: true } },
      nothing: {},
    });
    expect(fm).toBe(
      [
        '---',
        'a: 1',
        'flag: false',
        'empty: []',
        'list:',
        '- id: x',
        '  n: 0',
        '  body: |',
        '    l1',
        '    l2',
        '- {}',
        '- plain',
        '- "needs: quotes"',
        'nested:',
        '  inner: v',
        '  deeper:',
        '    z: true',
        'nothing: {}',
        '---',
        '',
        '',
      ].join('\n'),
    );
    expect(yamlOf(fm)).toStrictEqual({
      a: 1,
      flag: false,
      empty: [],
      list: [{ id: 'x', n: 0, body: 'l1\nl2\n' }, {}, 'plain', 'needs: quotes'],
      nested: { inner: 'v', deeper: { z: true } },
      nothing: {},
    });
  });
});
