declare module 'virtual:quorvel-fonts.css';
